// Rewrites the file named by argv[1] through atomic_write, alternating two large texts,
// until it is killed. Prints "ready" once the first rewrite is done.

#include <cstdio>
#include <string>

#include "kestovan/kernel/config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  bool announced = false;
  for (unsigned long i = 0;; ++i) {
    if (!kestovan::kernel::atomic_write(argv[1], i % 2 == 0 ? a : b)) return 1;
    if (!announced) {
      std::puts("ready");
      std::fflush(stdout);
      announced = true;
    }
  }
}
