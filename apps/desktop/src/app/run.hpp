#pragma once

namespace quilo::desktop {
// `quilo [--data-dir D] [--hidden] [quilolink://...] [files...]` and `quilo db ...`.
int quilo_main(int argc, char** argv);
}
