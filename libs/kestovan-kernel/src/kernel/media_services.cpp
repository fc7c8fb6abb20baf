// The media tools' services, handed in by whoever owns them (the daemon: the upload store;
// the speech subsystem: its engines).

#include "kestovan/runtime/media/media_services.hpp"

#include "kestovan/kernel/kernel.hpp"

namespace kestovan::kernel {

void DuskwellKernel::set_media_services(std::shared_ptr<const runtime::media::MediaServices> services) {
  media_services_ = std::move(services);
}

}  // namespace kestovan::kernel
