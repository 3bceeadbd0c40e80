// The page routes: the embedded files, the desktop theme as a stylesheet and
// the Caps Lock guide.

#include "daemon/app.hpp"
#include "daemon/assets/assets.hpp"
#include "daemon/http/http.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

Response file_or_not_found(std::string_view path) {
    auto file = assets::get(path);
    if (!file) return web::empty(404);
    return web::static_file(file->bytes, file->media_type);
}

}  // namespace

Response index() { return file_or_not_found("index.html"); }

Response asset(const std::string& rest) { return file_or_not_found("assets/" + rest); }

Response root_file(const std::string& path) {
    auto start = path.find_first_not_of('/');
    if (start == std::string::npos) return web::empty(404);
    return file_or_not_found(std::string_view(path).substr(start));
}

Response hyper_guide() { return web::static_file(assets::hyper_guide(), web::kPlainText); }

runtime::Awaitable<Response> theme_style(App app) {
    std::string css;
    {
        auto status = co_await app.status->read();
        if (status->theme) css = status->theme->css();
    }
    auto response = web::text(200, std::move(css));
    response.set_header("content-type", "text/css; charset=utf-8");
    co_return response;
}

}  // namespace kivo::daemon::http
