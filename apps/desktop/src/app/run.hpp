#pragma once

namespace quilo::desktop {
// `quilo [--data-dir D] [--hidden] [quilolink://...] [files...]` and `quilo db ...`.
int quilo_main(int argc, char** argv);
// `quilo-invoke [options] COMMAND ['{json args}']` and `quilo-invoke --serve`.
int invoke_main(int argc, char** argv);
}  // namespace quilo::desktop
