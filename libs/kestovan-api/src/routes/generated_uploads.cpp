#include "kestovan/api/routes/generated_uploads.hpp"

#include "kestovan/api/routes/upload_store.hpp"

namespace kestovan::api {

namespace {

class StoreUploads : public runtime::tools::GeneratedUploads {
 public:
  std::expected<std::string, std::string> store(std::string_view content_type, std::string_view filename,
                                                std::string data) override {
    return register_generated_upload(content_type, filename, std::move(data));
  }
};

}  // namespace

std::shared_ptr<runtime::tools::GeneratedUploads> make_generated_uploads() { return std::make_shared<StoreUploads>(); }

}  // namespace kestovan::api
