#pragma once
// The kernel's names for the credential resolver of the integrations library.

#include "kestovan/extensions/credential_resolver.hpp"

namespace kestovan::kernel {

using extensions::CredentialResolver;
using extensions::kNoVaultError;
using extensions::kVaultLockedError;

}  // namespace kestovan::kernel
