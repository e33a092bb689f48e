#include "sdk/platform/unicode_case.h"

#include <wctype.h>

#include <clocale>

namespace sdk::platform {
namespace {

// The process locale is left alone, so the mapping does not depend on the environment.
struct TitleMapping {
  locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  wctrans_t totitle = locale ? wctrans_l("totitle", locale) : wctrans_t{};
};

}  // namespace

char32_t toTitleCase(char32_t cp) {
  static const TitleMapping mapping;
  if (!mapping.totitle) return cp;
  const wint_t mapped = towctrans_l(static_cast<wint_t>(cp), mapping.totitle, mapping.locale);
  return mapped <= 0x10FFFF && (mapped < 0xD800 || mapped > 0xDFFF) ? static_cast<char32_t>(mapped) : cp;
}

}  // namespace sdk::platform
