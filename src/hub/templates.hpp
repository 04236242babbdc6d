// The hub's page machinery: the data handed to page templates (pageData and its records),
// the template set loaded once at start, the five template functions, and HumanCount.
//
// Templates are mustache files under web/templates, rendered with HTML escaping on. Every
// file of the set is also a partial under its file name ({{> head.html}}). The functions
// are section lambdas whose body names the field they work on:
//   {{#fmtctx}}Context{{/fmtctx}}        131072 -> 131.1K
//   {{#joincaps}}Caps{{/joincaps}}       ["tools","vision"] -> tools · vision
//   {{#makerName}}Maker{{/makerName}}    qwen -> Qwen
//   {{#makerImg}}Maker{{/makerImg}}      qwen -> /assets/img/makers/qwen.webp or nothing
//   {{#makerImgMap}}{{/makerImgMap}}     {"qwen":"qwen.webp",...} for a <script>
// Their results are HTML-escaped, except makerImgMap's JSON, which the project's JSON
// writer makes safe inside a script element (<, > and & as \u escapes).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ombrix::hub {

// ---------------------------------------------------------------- template data

// The site's figures; also the /api/stats reply (JSON keys in field order).
struct siteStats {
    std::int64_t Models = 0;
    std::int64_t Providers = 0;
    std::int64_t Endpoints = 0;
    std::int64_t MonthTokens = 0;
    std::int64_t Version = 0;
    std::int64_t PublishedAt = 0;
    std::string HumanTokens;
};

// One model as a card; also an element of /api/models. `Types` and `Caps` are nullopt when
// the stored text is empty or not a JSON array of texts (JSON null in the API, an empty
// list for templates).
struct cardModel {
    std::string ID;
    std::string Slug;
    std::string Name;
    std::string Maker;
    std::optional<std::vector<std::string>> Types;
    std::optional<std::vector<std::string>> Caps;
    std::int64_t Context = 0;
    std::int64_t Providers = 0;
    std::vector<std::string> ProviderIDs;
    bool Featured = false;
};

struct endpointDetail {
    std::string ProviderID;
    std::string Provider;
    std::string Kind;
    bool Verified = false;
    std::string Upstream;
    std::int64_t RPM = 0;
    std::int64_t RPD = 0;
    std::int64_t TPM = 0;
    std::string FreeBudget;
    std::string Notes;
    std::string SignupURL;
};

// The model of a model page: the card fields, then the page's own.
struct modelDetail : cardModel {
    std::int64_t MaxOutput = 0;
    std::string Notes;
    std::vector<endpointDetail> Endpoints;
};

// One row of the download page.
struct releaseFileInfo {
    std::string Name;
    std::string Label;
    std::string OS;
    std::string Arch;
    std::string Size;
    std::string SHA256;
    std::string URL;
};

// The record every page template receives.
struct pageData {
    std::string Title;
    std::string Desc;
    std::string Path;  // without the base path
    std::string Base;  // "" or a prefix such as /ombrix
    siteStats Stats;
    std::vector<cardModel> Featured;
    std::optional<modelDetail> Model;
    std::vector<cardModel> Related;
    std::vector<cardModel> Cards;  // filled by no page
    std::vector<releaseFileInfo> Files;
    std::string PubKey;
    std::string LatestVersion;
    int Year = 0;
    std::string Lang;  // filled by no page
    std::string Canonical;
};

// ---------------------------------------------------------------- functions

// Context sizes: 999 -> "999", 1000 -> "1K", 131072 -> "131.1K", 1048576 -> "1M".
std::string fmtctx(std::int64_t n);
// Items joined with " · ".
std::string joincaps(const std::vector<std::string>& items);
// Maker key to label: the fixed table, else "AI" for "", else the key's first 6 bytes in
// upper case.
std::string makerName(std::string_view maker);
// "/assets/img/makers/<maker>.webp" when that file exists in `dir`, else "". Keys that could
// name a path outside `dir` (a slash, a backslash, a leading dot, a NUL) give "".
std::string makerImg(std::string_view maker, const std::filesystem::path& dir);
// {"<key>":"<key>.webp",...} for every *.webp file directly in `dir`, keys in byte order;
// "{}" when there is none or the directory cannot be read.
std::string makerImgMap(const std::filesystem::path& dir);
// Token estimates: below 10^4 plain; below 10^8 in units of 10^4 with "W"; else 10^8 with
// "B"; always one decimal in the unit forms ("1.0W", "4.3W", "1.2B").
std::string HumanCount(std::int64_t n);

inline constexpr std::string_view kMakerImgDir = "web/img/makers";

// ---------------------------------------------------------------- the set

// The template set, shared by all requests and threads. Each template is parsed once, with
// its partials written in, and rendered from that parse; a set loaded from a directory looks
// at its files again at most once per `checkEvery` and parses them anew only when one was
// changed, added or removed (so pages follow edits during development without a restart).
// The maker images directory is listed once and again only when it changes.
struct Templates {
    Templates();
    ~Templates();
    Templates(const Templates&) = delete;
    Templates& operator=(const Templates&) = delete;

    // File name -> template text as loaded (or as set by hand before the first render).
    std::map<std::string, std::string, std::less<>> sources;
    std::filesystem::path makerImgDir{std::string(kMakerImgDir)};
    // The directory the set was loaded from; empty for a set made by hand (never reloaded).
    std::filesystem::path dir;
    std::chrono::milliseconds checkEvery{1000};

    bool has(std::string_view name) const { return sources.find(name) != sources.end(); }

    // Renders template `name` with `data`. `error` is set when the set has no such template
    // or the template fails while rendering; `html` then holds what was produced.
    struct Rendered {
        std::string html;
        std::optional<std::string> error;
    };
    Rendered render(std::string_view name, const pageData& data) const;

    // Times the set has been parsed (the first render counts once); rises by one per
    // reload. It tells pages made from the same parse apart from newer ones.
    std::uint64_t generation() const;

    struct State;

private:
    friend Result<std::unique_ptr<Templates>> LoadTemplates(const std::filesystem::path& dir);
    std::shared_ptr<const State> current() const;
    mutable std::mutex mu_;
    mutable std::shared_ptr<const State> state_;
    mutable std::chrono::steady_clock::time_point checkedAt_{};
    mutable std::uint64_t generation_ = 0;
};

// Loads every *.html file directly in `dir`. A listing error is returned unchanged; no
// .html file gives "ombrix hub: 模板目录为空: <dir>"; a file that does not parse gives the
// engine's message (prefixed with the file name).
Result<std::unique_ptr<Templates>> LoadTemplates(const std::filesystem::path& dir);

}  // namespace ombrix::hub
