// Reads a procedure artifact's JSON from standard input and prints the SHA-256 of its compact
// JSON text, as improvement proposals hash it; exit code 1 and the error when it does not read.

#include <iostream>
#include <iterator>
#include <string>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/record.hpp"
#include "plix/contracts/procedure.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto artifact = kestovan::base::from_json<plix::contracts::ProcedureArtifact>(input);
  if (!artifact) {
    std::cerr << artifact.error().to_string() << '\n';
    return 1;
  }
  std::cout << kestovan::base::sha256_hex(kestovan::base::to_json(*artifact)) << '\n';
  return 0;
}
