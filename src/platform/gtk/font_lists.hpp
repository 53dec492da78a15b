#pragma once

#include <fontconfig/fontconfig.h>
#include <string>
#include <string_view>

namespace twk {

// The page names its fonts in custom properties, `--font-NAME: "Family",
// ..., generic;`, and its first choices are families that only some
// systems have. WebKit asks fontconfig for each family of a list in turn, for
// every size and weight the page draws, until one exists; each miss is a
// whole match over the system's fonts, about a tenth of a second before the
// first paint. This answers a user style sheet that sets again every list
// of `css` that names a family (or system-ui) `config` surely lacks,
// without it, or "" when none does: the page then looks exactly as with
// the lists as written. A family that `css` defines with @font-face is the
// sheet's own and stays.
std::string shortened_font_lists(std::string_view css, FcConfig* config);

// Whether no font can ever be found for `family`: no font is installed of
// it, nor of any family the configuration puts before it or binds to it
// strongly (as metric-compatible fonts are); the families it merely falls
// back to afterwards do not count.
bool family_surely_absent(FcConfig* config, const std::string& family);

} // namespace twk
