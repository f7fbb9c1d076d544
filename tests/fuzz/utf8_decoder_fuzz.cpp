// Differential: the one decoder against a plain reading of the definition (decode the bits, then refuse
// overlong forms, surrogates and values above U+10FFFF), and replacement that always yields valid text.
#include "fuzz_support.hpp"

#include "lib/text.hpp"

namespace {

// Length of the well-formed sequence at i by the definition, or 0.
std::size_t reference_length(std::string_view s, std::size_t i, char32_t& cp)
{
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::size_t n = b(i) < 0x80 ? 1 : (b(i) & 0xE0) == 0xC0 ? 2 : (b(i) & 0xF0) == 0xE0 ? 3 : (b(i) & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    cp = n == 1 ? b(i) : b(i) & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr char32_t kMin[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

MZ_FUZZ_SEEDS({ "plain", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
    "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto s = mz::fuzz::text(data, size);
    bool all_valid = true;
    for (std::size_t i = 0; i < s.size();) {
        char32_t ours = 0, theirs = 0;
        std::size_t a = mz::utf8_decode(s, i, ours);
        std::size_t b = reference_length(s, i, theirs);
        mz::fuzz::check(a == b);
        if (a != 0)
            mz::fuzz::check(ours == theirs);
        all_valid = all_valid && a != 0;
        i += a != 0 ? a : 1;
    }
    mz::fuzz::check(mz::is_valid_utf8(s) == all_valid);
    auto replaced = mz::replace_invalid_utf8(s);
    mz::fuzz::check(mz::is_valid_utf8(replaced));
    mz::fuzz::check(all_valid == (replaced == s));
    mz::fuzz::check(mz::is_valid_utf8(mz::clamp_reason_text(s)));
    return 0;
}
