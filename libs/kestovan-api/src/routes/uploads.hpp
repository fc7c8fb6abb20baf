#pragma once
// POST /api/agents/{id}/upload stores one multipart file in the upload store (streamed to
// disk, 128 MiB at most) and answers its file id; GET /api/uploads/{file_id} serves a
// stored file by its safe name.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> upload_file(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> serve_upload(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
