/*
 * Turns a scenario name into a Steam deep link for app kAppId and hands that link to a link
 * opener. candidate_scenario_dirs gathers existing folders in a fixed order: the scenarios folder
 * from the environment, then the install folder's kScenarioSubdir, then, for each Linux Steam
 * root, every library whose app manifest names an install folder. scenario_open refuses empty,
 * overlong or control-character names. It compares the others after normalize_scenario_name and
 * stops at the first folder that holds a matching .sce file. The small parsers pick quoted strings
 * out of Steam's key-value files without a full grammar.
 */
#include "scenario_launch/scenario_launch.hpp"

#include "lib/text.hpp"
#include "platform/child_process/child_process.hpp"
#include "records/json.hpp"

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <functional>
#include <locale.h>
#include <sstream>

namespace mz::scenario_launch {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppId = "824270";
constexpr std::string_view kScenarioSubdir = "FPSAimTrainer/Saved/SaveGames/Scenarios";

std::size_t decode(std::string_view text, std::size_t i, char32_t& cp)
{
    return utf8_decode(text, i, cp);
}

// Writes the UTF-8 bytes of one code point; for example, U+00E9 gives 0xC3 (0xC0 | 0xE9>>6) and
// 0xA9 (0x80 | 0xE9&0x3F).
void encode(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A)
        || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

char32_t to_lower(char32_t cp)
{
    // The C.UTF-8 locale is created once and reused; when it is missing, non-ASCII code points
    // stay as they are. ASCII skips the locale, so 'Q' (0x51) + 32 gives 'q' (0x71).
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (cp < 0x80)
        return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return utf8 ? char32_t(towlower_l(wint_t(cp), utf8)) : cp;
}

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        auto len = decode(text, i, cp);
        // A byte that does not decode is kept in the current word by itself and never splits it;
        // white space ends words and empty words are dropped, so "  a b " gives "a" and "b".
        if (len == 0) {
            current += text[i];
            ++i;
            continue;
        }
        if (is_unicode_space(cp)) {
            if (!current.empty())
                words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(i, len));
        }
        i += len;
    }
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

// The file's text; empty (naming nothing) when it cannot be read.
std::string text_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The path with links resolved, for comparing; a path that cannot be resolved compares as written.
fs::path real_path(const fs::path& path)
{
    std::error_code ec;
    auto real = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : real;
}

void push_unique(std::vector<fs::path>& list, const fs::path& path)
{
    // Keeps the first spelling of a folder, so two paths that resolve to the same folder through a
    // link are stored once. Each check resolves every stored entry again.
    auto real = real_path(path);
    for (const auto& p : list)
        if (real_path(p) == real)
            return;
    list.push_back(path);
}

void push_candidate_dir(const fs::path& path, std::vector<fs::path>& list)
{
    std::error_code ec;
    // A path that cannot be examined counts as not a folder.
    if (!fs::is_directory(path, ec))
        return;
    push_unique(list, path);
}

bool has_non_space(const std::optional<std::string>& value)
{
    // False for an unset value and for one holding only white space, such as a variable that is
    // set but empty.
    return value && !split_words(*value).empty();
}

// Every quoted string of a Steam key-value text, doubled backslashes undone; nothing when the text is
// not UTF-8.
std::optional<std::vector<std::string>> quoted_strings(std::string_view text)
{
    if (!is_valid_utf8(text))
        return std::nullopt;
    std::vector<std::string> strings;
    std::size_t pos = 0;
    for (;;) {
        auto open = text.find('"', pos);
        if (open == std::string_view::npos)
            break;
        auto close = text.find('"', open + 1);
        if (close == std::string_view::npos)
            break;
        auto quoted = text.substr(open + 1, close - open - 1);
        pos = close + 1;
        std::string unescaped;
        // Only a doubled backslash is undone, so a\\b becomes a\b. A string ends at the next quote
        // whatever precedes it, and a final unmatched quote is dropped.
        for (std::size_t i = 0; i < quoted.size(); ++i) {
            unescaped += quoted[i];
            if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '\\')
                ++i;
        }
        strings.push_back(std::move(unescaped));
    }
    return strings;
}

bool names_absolute_folder(const std::string& text)
{
    // A lone "/" is refused, as is any relative path.
    return text.size() >= 2 && text[0] == '/';
}

// The values of the keys `accept` takes that name a folder (a key's value is the quoted string after it).
std::vector<std::string> folders_of(std::string_view text, const std::function<bool(std::string_view)>& accept)
{
    std::vector<std::string> values;
    auto strings = quoted_strings(text);
    if (!strings)
        return values;
    for (std::size_t i = 0; i + 1 < strings->size(); ++i) {
        if (accept((*strings)[i])) {
            if (names_absolute_folder((*strings)[i + 1]))
                values.push_back((*strings)[i + 1]);
            // An accepted key's value is consumed with it, so a value is never read as a key:
            // "SteamPath" "/opt/steam" yields "/opt/steam". A value that is not absolute is
            // skipped along with its key.
            ++i;
        }
    }
    return values;
}

// The root first, then the library paths named in libraryfolders.vdf, then the extra install folders of
// the root's config.vdf ("BaseInstallFolder_<n>").
std::vector<fs::path> libraries_of(const fs::path& steam_root)
{
    std::vector<fs::path> libraries { steam_root };
    // A missing file reads as empty and adds no folders; push_unique keeps the root first even
    // when the file lists it again.
    for (const auto& folder : steam::library_folders(text_of(steam_root / "steamapps" / "libraryfolders.vdf")))
        push_unique(libraries, folder);
    for (const auto& folder : steam::base_install_folders(text_of(steam_root / "config" / "config.vdf")))
        push_unique(libraries, folder);
    return libraries;
}

// Where Steam on Linux may be installed for this user, in order of preference.
std::vector<fs::path> steam_roots_of(const ScenarioEnvironment& env)
{
    std::vector<fs::path> roots;
    // Without HOME no Steam root is searched.
    if (!env.home || env.home->empty())
        return roots;
    fs::path home = *env.home;
    // Steam records its own folder in its registry file.
    for (const auto& path : steam::registry_steam_paths(text_of(home / ".steam" / "registry.vdf")))
        push_candidate_dir(path, roots);
    push_candidate_dir(home / ".steam" / "root", roots);
    push_candidate_dir(home / ".steam" / "steam", roots);
    // XDG_DATA_HOME counts only when absolute; otherwise the default under home is used, and then
    // the next line's folder repeats it and is dropped.
    fs::path data_home = env.xdg_data_home && names_absolute_folder(*env.xdg_data_home) ? fs::path(*env.xdg_data_home)
                                                                                        : home / ".local" / "share";
    push_candidate_dir(data_home / "Steam", roots);
    push_candidate_dir(home / ".local" / "share" / "Steam", roots);
    auto flatpak = home / ".var" / "app" / "com.valvesoftware.Steam";
    push_candidate_dir(flatpak / ".local" / "share" / "Steam", roots);
    push_candidate_dir(flatpak / "data" / "Steam", roots);
    push_candidate_dir(home / "snap" / "steam" / "common" / ".local" / "share" / "Steam", roots);
    return roots;
}

// The stem and extension of a file name by its last '.'; a name whose only dot is the first has none.
bool scenario_stem(const std::string& name, std::string& stem)
{
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    auto ext = name.substr(dot + 1);
    // The case-insensitive comparison happens after the length check, so "Wide Wall.SCE" gives the
    // stem "Wide Wall", while ".sce" (dot first) and "a.scene" give false.
    if (ext.size() != 3 || !is_valid_utf8(ext))
        return false;
    for (auto& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "sce")
        return false;
    stem = name.substr(0, dot);
    return is_valid_utf8(stem);
}

bool name_refused(std::string_view name)
{
    // Refuses names over 200 bytes and names holding a C0 control, DEL or a C1 control; bytes that
    // do not decode are skipped, not refused.
    if (name.empty() || name.size() > 200)
        return true;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        auto len = decode(name, i, cp);
        if (len == 0) {
            ++i;
            continue;
        }
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
            return true;
        i += len;
    }
    return false;
}

} // namespace

namespace steam {

std::vector<std::string> registry_steam_paths(std::string_view text)
{
    return folders_of(text, [](std::string_view key) { return key == "SteamPath"; });
}

std::vector<std::string> library_folders(std::string_view text)
{
    // Takes every absolute quoted string whatever its key, so an absolute value of any key counts
    // as a library.
    std::vector<std::string> folders;
    if (auto strings = quoted_strings(text))
        for (auto& s : *strings)
            if (names_absolute_folder(s))
                folders.push_back(std::move(s));
    return folders;
}

std::vector<std::string> base_install_folders(std::string_view text)
{
    return folders_of(text, [](std::string_view key) { return key.starts_with("BaseInstallFolder_"); });
}

std::optional<fs::path> scenario_dir_of_manifest(std::string_view text, const fs::path& library)
{
    if (!is_valid_utf8(text))
        return std::nullopt;
    auto key = text.find("\"installdir\"");
    if (key == std::string_view::npos)
        return std::nullopt;
    // 12 is the length of "installdir" with its quotes. The value is the next quoted string, and
    // only the first installdir key is read.
    auto open = text.find('"', key + 12);
    if (open == std::string_view::npos)
        return std::nullopt;
    auto close = text.find('"', open + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    // Steam names one folder below steamapps/common; a rooted value or a ".." would search elsewhere.
    fs::path install(text.substr(open + 1, close - open - 1));
    if (install.has_root_directory())
        return std::nullopt;
    for (const auto& part : install)
        if (part == "..")
            return std::nullopt;
    return library / "steamapps" / "common" / install / kScenarioSubdir;
}

} // namespace steam

std::string normalize_scenario_name(std::string_view text)
{
    std::string joined;
    // Joining with one space collapses runs of white space and trims the ends; lowering then works
    // per code point, so "  Wide\tWALL " gives "wide wall". Bytes that do not decode pass through
    // unchanged.
    for (const auto& word : split_words(text)) {
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    std::string out;
    for (std::size_t i = 0; i < joined.size();) {
        char32_t cp = 0;
        auto len = decode(joined, i, cp);
        if (len == 0) {
            out += joined[i++];
            continue;
        }
        encode(to_lower(cp), out);
        i += len;
    }
    return out;
}

std::string percent_encode_text(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Keeps only the RFC 3986 unreserved characters; every other byte becomes %XX in
        // upper-case hex, so "a b" gives "a%20b" and é (0xC3 0xA9) gives "%C3%A9".
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
            || c == '~';
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string to_json(const ScenarioOpenResult& result)
{
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member_string("status", result.status);
    w.member_optional_string("scenario_name", result.scenario_name);
    w.member_optional_string("display_name", result.display_name);
    w.end_object();
    return out;
}

ScenarioEnvironment ScenarioEnvironment::from_process()
{
    auto get = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // An unset variable gives nullopt, while one set to empty gives an empty string, which
        // candidate_scenario_dirs then ignores.
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    return { get("KOVAAK_SCENARIOS_DIR"), get("KOVAAK_INSTALL_DIR"), get("HOME"), get("XDG_DATA_HOME") };
}

std::vector<fs::path> candidate_scenario_dirs(const ScenarioEnvironment& env)
{
    std::vector<fs::path> candidates;
    // Folders named by the environment come before any found through Steam; blank or non-UTF-8
    // values are ignored.
    if (has_non_space(env.scenarios_dir) && is_valid_utf8(*env.scenarios_dir))
        push_candidate_dir(*env.scenarios_dir, candidates);
    if (has_non_space(env.install_dir) && is_valid_utf8(*env.install_dir))
        push_candidate_dir(fs::path(*env.install_dir) / kScenarioSubdir, candidates);

    auto steam_roots = steam_roots_of(env);
    for (const auto& root : steam_roots) {
        for (const auto& library : libraries_of(root)) {
            auto manifest = library / "steamapps" / ("appmanifest_" + std::string(kAppId) + ".acf");
            // A library without the manifest yields no folder, since its text reads as empty and
            // holds no installdir key.
            if (auto dir = steam::scenario_dir_of_manifest(text_of(manifest), library))
                push_candidate_dir(*dir, candidates);
        }
    }
    return candidates;
}

ScenarioOpenResult scenario_open(std::string_view name, const ScenarioEnvironment& env, LinkOpener& opener)
{
    // Folders are gathered even when the name is then refused.
    auto candidates = candidate_scenario_dirs(env);
    if (name_refused(name))
        return { "scenario_unmapped", std::nullopt, std::nullopt };
    auto key = normalize_scenario_name(name);

    std::optional<std::string> match;
    // The first folder with any match wins. Within it the shortest stem is taken, and among equal
    // lengths the first in the filesystem's order: for the key "wide wall", "Wide Wall" (9 bytes)
    // beats "wide  wall" (10).
    for (const auto& folder : candidates) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // An error while reading ends this folder but keeps what it matched so far.
            if (ec)
                break;
            std::string stem;
            if (!scenario_stem(it->path().filename().string(), stem))
                continue;
            if (normalize_scenario_name(stem) != key)
                continue;
            if (!match || stem.size() < match->size())
                match = stem;
        }
        if (match)
            break;
    }
    if (!match)
        return { "scenario_unmapped", std::nullopt, std::nullopt };

    // The stem is percent-encoded, so its spaces and ';' cannot end the name field that the link's
    // ';' separators delimit.
    auto link = "steam://run/" + std::string(kAppId) + "/?action=jump-to-scenario;name=" + percent_encode_text(*match)
        + ";mode=challenge";
    auto status = opener.open(link) ? "scenario_dispatched" : "deep_link_dispatch_failed";
    // Both names returned are the file's stem as found on disk, not the name asked for.
    return { status, *match, *match };
}

ScenarioOpenResult scenario_open(std::string_view name)
{
    XdgOpener opener;
    return scenario_open(name, ScenarioEnvironment::from_process(), opener);
}

bool XdgOpener::open(const std::string& link)
{
    platform::SpawnRequest request;
    request.program = m_program;
    request.arguments = { link };
    // Runs m_program with the link as its only argument and waits up to m_wait; the result is
    // false when it cannot run or exits by a signal or a non-zero code.
    auto status = platform::run_detached(platform::system_process_launcher(), request, m_wait);
    if (!status)
        return false;
    // Still running after the wait: the link was handed over and the opener waits on its handler.
    return !*status || ((*status)->signal == 0 && (*status)->code == 0);
}

} // namespace mz::scenario_launch
