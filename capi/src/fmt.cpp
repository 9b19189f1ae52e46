// SPDX-License-Identifier: MIT
// The compiled part of fmt, for the static archive: Debian ships fmt as a shared library only,
// so libquillon-obfuscator.a carries fmt's out-of-line functions itself and a static program
// links it without libfmt. format-inl.h defines them when FMT_HEADER_ONLY is not set; the
// templates that format.h declares `extern` are instantiated here.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;

template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto thousands_sep_impl<wchar_t>(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
