#pragma once
// Who sees one chat message. The shared type vocabulary holds it; the contract records name it
// from there so that both speak of one type.

#include "kestovan/types/message.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

using Visibility = kestovan::types::Visibility;

}  // namespace plix::contracts
