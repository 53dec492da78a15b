#pragma once

#include <webkit2/webkit2.h>

namespace twk {

// The scheme of the program's own page.
inline constexpr const char* k_page_scheme = "twk";
// The page's origin: the address of the page file NAME is this + NAME.
inline constexpr const char* k_page_origin = "twk://app/";
// Every address of the scheme, for the scripts and styles put into the page.
inline constexpr const char* k_page_pattern = "twk://*/*";

// Serves the embedded page files under the page's scheme in `context`.
void register_asset_scheme(WebKitWebContext* context);

// Whether `uri` (which may be null) is an address of the page's scheme.
bool is_page_scheme(const char* uri);

// A user style sheet of `css` for the page's scheme alone, in the top frame.
WebKitUserStyleSheet* page_style_sheet(const char* css);

} // namespace twk
