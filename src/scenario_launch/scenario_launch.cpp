#include "scenario_launch/scenario_launch.hpp"

#include "lib/text.hpp"
#include "platform/child_process/child_process.hpp"
#include "records/json.hpp"

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <fstream>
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

std::optional<std::string> read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool same_path(const fs::path& a, const fs::path& b)
{
    return a.lexically_normal() == b.lexically_normal();
}

void push_unique(std::vector<fs::path>& list, const fs::path& path)
{
    for (const auto& p : list)
        if (same_path(p, path))
            return;
    list.push_back(path);
}

void push_candidate_dir(const fs::path& path, std::vector<fs::path>& list)
{
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        return;
    push_unique(list, path);
}

bool has_non_space(const std::optional<std::string>& value)
{
    return value && !split_words(*value).empty();
}

bool valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        auto len = decode(text, i, cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// Library paths named in libraryfolders.vdf: quoted absolute paths (doubled backslashes undone).
std::vector<fs::path> libraries_of(const fs::path& steam_root)
{
    std::vector<fs::path> libraries { steam_root };
    auto text = read_text(steam_root / "steamapps" / "libraryfolders.vdf");
    if (!text || !valid_utf8(*text))
        return libraries;
    std::size_t pos = 0;
    for (;;) {
        auto open = text->find('"', pos);
        if (open == std::string::npos)
            break;
        auto close = text->find('"', open + 1);
        if (close == std::string::npos)
            break;
        std::string quoted = text->substr(open + 1, close - open - 1);
        pos = close + 1;
        std::string unescaped;
        for (std::size_t i = 0; i < quoted.size(); ++i) {
            unescaped += quoted[i];
            if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '\\')
                ++i;
        }
        if (unescaped.size() >= 2 && unescaped[0] == '/')
            push_unique(libraries, unescaped);
    }
    return libraries;
}

std::optional<std::string> install_dir_of(const fs::path& library)
{
    auto text = read_text(library / "steamapps" / ("appmanifest_" + std::string(kAppId) + ".acf"));
    if (!text || !valid_utf8(*text))
        return std::nullopt;
    auto key = text->find("\"installdir\"");
    if (key == std::string::npos)
        return std::nullopt;
    auto open = text->find('"', key + 12);
    if (open == std::string::npos)
        return std::nullopt;
    auto close = text->find('"', open + 1);
    if (close == std::string::npos)
        return std::nullopt;
    return text->substr(open + 1, close - open - 1);
}

// The stem and extension of a file name by its last '.'; a name whose only dot is the first has none.
bool scenario_stem(const std::string& name, std::string& stem)
{
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    auto ext = name.substr(dot + 1);
    if (ext.size() != 3 || !valid_utf8(ext))
        return false;
    for (auto& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "sce")
        return false;
    stem = name.substr(0, dot);
    return valid_utf8(stem);
}

bool name_refused(std::string_view name)
{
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

std::string normalize_scenario_name(std::string_view text)
{
    std::string joined;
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
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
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
    w.key("scenario_name");
    w.optional_string(result.scenario_name);
    w.key("display_name");
    w.optional_string(result.display_name);
    w.end_object();
    return out;
}

ScenarioEnvironment ScenarioEnvironment::from_process()
{
    auto get = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    return { get("KOVAAK_SCENARIOS_DIR"), get("KOVAAK_INSTALL_DIR"), get("HOME") };
}

std::vector<fs::path> candidate_scenario_dirs(const ScenarioEnvironment& env)
{
    std::vector<fs::path> candidates;
    if (has_non_space(env.scenarios_dir) && valid_utf8(*env.scenarios_dir))
        push_candidate_dir(*env.scenarios_dir, candidates);
    if (has_non_space(env.install_dir) && valid_utf8(*env.install_dir))
        push_candidate_dir(fs::path(*env.install_dir) / kScenarioSubdir, candidates);

    // A Linux user's Steam installs: the ~/.steam/steam link and the XDG data folder.
    std::vector<fs::path> steam_roots;
    if (env.home && !env.home->empty()) {
        push_candidate_dir(fs::path(*env.home) / ".steam" / "steam", steam_roots);
        push_candidate_dir(fs::path(*env.home) / ".local" / "share" / "Steam", steam_roots);
    }
    for (const auto& root : steam_roots) {
        for (const auto& library : libraries_of(root)) {
            auto install = install_dir_of(library);
            if (!install)
                continue;
            push_candidate_dir(library / "steamapps" / "common" / *install / kScenarioSubdir, candidates);
        }
    }
    return candidates;
}

ScenarioOpenResult scenario_open(std::string_view name, const ScenarioEnvironment& env, LinkOpener& opener)
{
    auto candidates = candidate_scenario_dirs(env);
    if (name_refused(name))
        return { "scenario_unmapped", std::nullopt, std::nullopt };
    auto key = normalize_scenario_name(name);

    std::optional<std::string> match;
    for (const auto& folder : candidates) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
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

    auto link = "steam://run/" + std::string(kAppId) + "/?action=jump-to-scenario;name=" + percent_encode_text(*match) + ";mode=challenge";
    auto status = opener.open(link) ? "scenario_dispatched" : "deep_link_dispatch_failed";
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
    request.program = "xdg-open";
    request.arguments = { link };
    auto status = platform::run_with_time_limit(platform::system_process_launcher(), request, m_limit);
    return status && *status && (*status)->signal == 0 && (*status)->code == 0;
}

} // namespace mz::scenario_launch
