// Page templates: loading the set, the template functions, and turning pageData into the
// engine's data tree.
#include "hub/templates.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "common/json.hpp"

namespace ombrix::hub {

namespace mst = kainjow::mustache;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- figures

std::string fmtctx(std::int64_t n) {
    auto scaled = [](std::int64_t v, double unit, char suffix) {
        std::string s = fmt::format("{:.1f}", static_cast<double>(v) / unit);
        // Trailing zeros of the decimal go, then a bare point: 1.0 -> 1, 131.1 stays.
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        s += suffix;
        return s;
    };
    if (n >= 1000000) return scaled(n, 1000000.0, 'M');
    if (n < 1000) return std::to_string(n);
    return scaled(n, 1000.0, 'K');
}

std::string HumanCount(std::int64_t n) {
    if (n >= 100000000) return fmt::format("{:.1f}B", static_cast<double>(n) / 100000000.0);
    if (n < 10000) return std::to_string(n);
    return fmt::format("{:.1f}W", static_cast<double>(n) / 10000.0);
}

std::string joincaps(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += " \u00b7 ";
        out += items[i];
    }
    return out;
}

namespace {
constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kMakerLabels{{
    {"qwen", "Qwen"},         {"google", "Google"},         {"mistral", "Mistral"},
    {"cohere", "Cohere"},     {"meta", "Meta"},             {"deepseek", "DeepSeek"},
    {"zhipu", "智谱"},        {"openai", "OpenAI"},         {"microsoft", "Microsoft"},
    {"moonshot", "Moonshot"}, {"nvidia", "NVIDIA"},         {"bge", "BGE"},
    {"ibm", "IBM"},           {"stability", "Stability"},   {"community", "Community"},
    {"tavily", "Tavily"},     {"nousresearch", "Nous"},     {"tencent", "混元"},
    {"ai21", "AI21"},         {"baidu", "文心"},            {"meituan", "美团"},
    {"bfl", "BFL"},           {"shanghaiailab", "上海AI"},  {"minimax", "MiniMax"},
    {"stepfun", "阶跃"},      {"xai", "xAI"},               {"01ai", "01.AI"},
    {"baichuan", "百川"},     {"databricks", "Databricks"}, {"liquid", "Liquid"},
    {"internlm", "书生"},     {"bytedance", "字节"},        {"grok", "Grok"},
}};
}  // namespace

std::string makerName(std::string_view maker) {
    for (const auto& [key, label] : kMakerLabels) {
        if (key == maker) return std::string(label);
    }
    if (maker.empty()) return "AI";
    std::string out(maker.substr(0, 6));
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string makerImg(std::string_view maker, const fs::path& dir) {
    // The key becomes part of a file name: nothing that could step out of the directory.
    if (maker.empty() || maker.front() == '.' || maker.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return {};
    }
    std::string file = std::string(maker) + ".webp";
    std::error_code ec;
    if (!fs::is_regular_file(dir / file, ec)) return {};
    return "/assets/img/makers/" + file;
}

std::string makerImgMap(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".webp")) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    json::Writer w;
    w.beginObject();
    for (const auto& n : names) w.key(std::string_view(n).substr(0, n.size() - 5)).value(n);
    w.endObject();
    return w.take();
}

// ---------------------------------------------------------------- loading

Result<std::unique_ptr<Templates>> LoadTemplates(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return makeError(fmt::format("open {}: {}", dir.string(), ec.message()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return makeError(fmt::format("read {}: {}", dir.string(), ec.message()));
        const auto& p = it->path();
        if (p.extension() != ".html") continue;
        std::error_code fec;
        if (!fs::is_regular_file(p, fec)) continue;
        files.push_back(p);
    }
    if (files.empty()) return makeError(fmt::format("ombrix hub: 模板目录为空: {}", dir.string()));
    std::sort(files.begin(), files.end());

    auto set = std::make_unique<Templates>();
    for (const auto& p : files) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in) return makeError(fmt::format("read {}: cannot read file", p.string()));
        std::string source = text.str();
        mst::mustache parsed{source};
        if (!parsed.is_valid()) {
            return makeError(fmt::format("template: {}: {}", p.filename().string(), parsed.error_message()));
        }
        set->sources.emplace(p.filename().string(), std::move(source));
    }
    return set;
}

// ---------------------------------------------------------------- data tree

namespace {

std::string htmlEscape(const std::string& s) { return mst::html_escape<std::string>(s); }

bool isFieldName(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value of the field that a function's section body names, unescaped.
std::string fieldText(const std::string& body, const mst::renderer& render) {
    auto name = trimmed(body);
    if (!isFieldName(name)) return {};
    return render("{{{" + std::string(name) + "}}}", false);
}

// The items of the list field that a function's section body names.
std::vector<std::string> fieldList(const std::string& body, const mst::renderer& render) {
    auto name = trimmed(body);
    if (!isFieldName(name)) return {};
    const std::string n(name);
    std::string joined = render("{{#" + n + "}}{{{.}}}\x1f{{/" + n + "}}", false);
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] != '\x1f') continue;
        items.push_back(joined.substr(start, i - start));
        start = i + 1;
    }
    return items;
}

std::int64_t parseInt(const std::string& s) {
    std::int64_t v = 0;
    bool neg = false;
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        i = 1;
    }
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
    return neg ? -v : v;
}

mst::data num(std::int64_t n) { return mst::data(std::to_string(n)); }

mst::data textList(const std::optional<std::vector<std::string>>& items) {
    mst::data l(mst::data::type::list);
    if (items) {
        for (const auto& s : *items) l.push_back(mst::data(s));
    }
    return l;
}

mst::data statsData(const siteStats& s) {
    mst::data d;
    d.set("Models", num(s.Models));
    d.set("Providers", num(s.Providers));
    d.set("Endpoints", num(s.Endpoints));
    d.set("MonthTokens", num(s.MonthTokens));
    d.set("Version", num(s.Version));
    d.set("PublishedAt", num(s.PublishedAt));
    d.set("HumanTokens", mst::data(s.HumanTokens));
    return d;
}

void setCardFields(mst::data& d, const cardModel& c) {
    d.set("ID", mst::data(c.ID));
    d.set("Slug", mst::data(c.Slug));
    d.set("Name", mst::data(c.Name));
    d.set("Maker", mst::data(c.Maker));
    d.set("Types", textList(c.Types));
    d.set("Caps", textList(c.Caps));
    d.set("Context", num(c.Context));
    d.set("Providers", num(c.Providers));
    d.set("ProviderIDs", textList(c.ProviderIDs));
    d.set("Featured", mst::data(c.Featured));
}

mst::data cardList(const std::vector<cardModel>& cards) {
    mst::data l(mst::data::type::list);
    for (const auto& c : cards) {
        mst::data d;
        setCardFields(d, c);
        l.push_back(d);
    }
    return l;
}

mst::data modelData(const modelDetail& m) {
    mst::data d;
    setCardFields(d, m);
    d.set("MaxOutput", num(m.MaxOutput));
    d.set("Notes", mst::data(m.Notes));
    mst::data eps(mst::data::type::list);
    for (const auto& e : m.Endpoints) {
        mst::data x;
        x.set("ProviderID", mst::data(e.ProviderID));
        x.set("Provider", mst::data(e.Provider));
        x.set("Kind", mst::data(e.Kind));
        x.set("Verified", mst::data(e.Verified));
        x.set("Upstream", mst::data(e.Upstream));
        x.set("RPM", num(e.RPM));
        x.set("RPD", num(e.RPD));
        x.set("TPM", num(e.TPM));
        x.set("FreeBudget", mst::data(e.FreeBudget));
        x.set("Notes", mst::data(e.Notes));
        x.set("SignupURL", mst::data(e.SignupURL));
        eps.push_back(x);
    }
    d.set("Endpoints", eps);
    return d;
}

mst::data fileList(const std::vector<releaseFileInfo>& files) {
    mst::data l(mst::data::type::list);
    for (const auto& f : files) {
        mst::data d;
        d.set("Name", mst::data(f.Name));
        d.set("Label", mst::data(f.Label));
        d.set("OS", mst::data(f.OS));
        d.set("Arch", mst::data(f.Arch));
        d.set("Size", mst::data(f.Size));
        d.set("SHA256", mst::data(f.SHA256));
        d.set("URL", mst::data(f.URL));
        l.push_back(d);
    }
    return l;
}

// The functions. Section lambdas insert their result as it is, so each escapes its own.
void setFunctions(mst::data& d, const fs::path& imgDir) {
    d.set("fmtctx", mst::lambda2{[](const std::string& body, const mst::renderer& r) {
              return htmlEscape(fmtctx(parseInt(fieldText(body, r))));
          }});
    d.set("joincaps", mst::lambda2{[](const std::string& body, const mst::renderer& r) {
              return htmlEscape(joincaps(fieldList(body, r)));
          }});
    d.set("makerName", mst::lambda2{[](const std::string& body, const mst::renderer& r) {
              return htmlEscape(makerName(fieldText(body, r)));
          }});
    d.set("makerImg", mst::lambda2{[imgDir](const std::string& body, const mst::renderer& r) {
              return htmlEscape(makerImg(fieldText(body, r), imgDir));
          }});
    // JSON for a script element; the writer already escapes <, > and &.
    d.set("makerImgMap", mst::lambda2{[imgDir](const std::string&, const mst::renderer&) { return makerImgMap(imgDir); }});
}

}  // namespace

Templates::Rendered Templates::render(std::string_view name, const pageData& p) const {
    auto found = sources.find(name);
    if (found == sources.end()) return {{}, fmt::format("template {} is not in the set", name)};

    mst::data d;
    d.set("Title", mst::data(p.Title));
    d.set("Desc", mst::data(p.Desc));
    d.set("Path", mst::data(p.Path));
    d.set("Base", mst::data(p.Base));
    d.set("Stats", statsData(p.Stats));
    d.set("Featured", cardList(p.Featured));
    d.set("Model", p.Model ? modelData(*p.Model) : mst::data(false));
    d.set("Related", cardList(p.Related));
    d.set("Cards", cardList(p.Cards));
    d.set("Files", fileList(p.Files));
    d.set("PubKey", mst::data(p.PubKey));
    d.set("LatestVersion", mst::data(p.LatestVersion));
    d.set("Year", num(p.Year));
    d.set("Lang", mst::data(p.Lang));
    d.set("Canonical", mst::data(p.Canonical));
    setFunctions(d, makerImgDir);
    // Every file of the set is a partial under its own name.
    for (const auto& [file, text] : sources) d.set(file, mst::data(text));

    mst::mustache tmpl{found->second};
    Rendered out;
    out.html = tmpl.render(d);
    if (!tmpl.is_valid()) out.error = fmt::format("template {}: {}", name, tmpl.error_message());
    return out;
}

}  // namespace ombrix::hub
