// The asset scheme: the embedded page files served to the view under twk://,
// decompressed on request, typed by their extension, with the content
// security policy that lets only the page's script files run.

#include "platform/gtk/asset_scheme.hpp"

#include "platform/assets.hpp"
#include "util/files.hpp"

#include <libsoup/soup.h>
#include <string>

namespace twk {

namespace {

void respond(WebKitURISchemeRequest* request, int status, const char* reason,
             std::string_view content_type, std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The page's own requests (fetch) see the type only as a header.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // Only the page's script files run: no inline script, no handler
    // attribute, and no `javascript:` address, however it reaches the view.
    // WebKit runs a dropped one without asking the navigation policy, from
    // drag handlers of its own that take every drop before the shell's could.
    soup_message_headers_append(headers, "Content-Security-Policy", "script-src 'self'");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// 404 for anything that is not a page file.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    // A path that does not unescape cleanly (an escaped NUL, a stray "%")
    // names no file, not the page.
    gchar* decoded = g_uri_unescape_string(raw != nullptr ? raw : "", nullptr);
    const bool clean = decoded != nullptr;
    std::string path = clean ? decoded : "";
    g_free(decoded);
    if (clean && (path.empty() || path == "/")) {
        path = "/index.html";
    }
    const EmbeddedAsset* asset = clean && usable_as_path(path) ? find_asset(path) : nullptr;
    if (asset != nullptr) {
        if (auto body = decompress_asset(*asset)) {
            respond(request, 200, "OK", content_type_for(path), std::move(*body));
            return;
        }
    }
    respond(request, 404, "Not Found", "text/plain", "Not found");
}

} // namespace

void register_asset_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, k_page_scheme, &serve_asset, nullptr, nullptr);
}

WebKitUserStyleSheet* page_style_sheet(const char* css) {
    const gchar* own_pages[] = {k_page_pattern, nullptr};
    return webkit_user_style_sheet_new(css, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_STYLE_LEVEL_USER, own_pages, nullptr);
}

bool is_page_scheme(const char* uri) {
    if (uri == nullptr) {
        return false;
    }
    gchar* scheme = g_uri_parse_scheme(uri);
    const bool own = scheme != nullptr && g_ascii_strcasecmp(scheme, k_page_scheme) == 0;
    g_free(scheme);
    return own;
}

} // namespace twk
