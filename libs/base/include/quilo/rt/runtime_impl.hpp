#pragma once
// Template definitions of quilo/rt/runtime.hpp (being written).
