#pragma once
// The files the kernel carries inside itself (folders under assets/, embedded by the
// build), each a path relative to its set's folder and its bytes.

#include <span>
#include <string_view>

namespace kestovan::kernel::detail {

struct EmbeddedFile {
  std::string_view relative_path;
  std::string_view bytes;
};

std::span<const EmbeddedFile> plix_program_files();       // assets/plix-programs
std::span<const EmbeddedFile> plix_intelligence_files();  // assets/plix-intelligence
std::span<const EmbeddedFile> whatsapp_gateway_files();   // assets/whatsapp-gateway

}  // namespace kestovan::kernel::detail
