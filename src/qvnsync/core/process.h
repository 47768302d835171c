#pragma once
// Process-wide set-up that must run once, on the main thread, before any
// other thread starts: the program's main and every test main call it.
namespace qvn {
void init_process();
}  // namespace qvn
