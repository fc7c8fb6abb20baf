#pragma once
// The kernel's names for the integration health records of the integrations library.

#include "kestovan/extensions/health.hpp"

namespace kestovan::kernel {

using extensions::HealthMonitor;
using extensions::IntegrationHealth;
using extensions::IntegrationStatus;
using extensions::reconnect_backoff_secs;

}  // namespace kestovan::kernel
