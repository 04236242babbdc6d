// Page templates: loading the set, the template functions, and turning pageData into the
// engine's data tree.
#include "hub/templates.hpp"
#include "hub/util.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "common/json.hpp"
#include "common/log.hpp"

namespace ombrix::hub {

namespace mst = kainjow::mustache;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- figures

std::string fmtctx(std::int64_t n) {
    // Formats v/unit with one decimal and appends the suffix. For example, 131072 gives 131.072,
    // printed as "131.1", so the result is "131.1K". 1000 gives "1.0", which is trimmed to "1K".
    auto scaled = [](std::int64_t v, double unit, char suffix) {
        std::string s = fmt::format("{:.1f}", static_cast<double>(v) / unit);
        // Trailing zeros of the decimal go, then a bare point: 1.0 -> 1, 131.1 stays.
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        s += suffix;
        return s;
    };
    // Millions are tested first, then anything below 1000 is printed as a plain integer, so
    // negative values come back unchanged (-5 gives "-5"). Everything from 1000 to 999999 takes
    // the K branch.
    if (n >= 1000000) return scaled(n, 1000000.0, 'M');
    if (n < 1000) return std::to_string(n);
    return scaled(n, 1000.0, 'K');
}

// Steps are 10^8 for "B" and 10^4 for "W". The decimal is kept, not trimmed as in fmtctx: 10000
// gives "1.0W", 25000 gives "2.5W", 123456789 gives "1.2B", and 9999 stays "9999".
std::string HumanCount(std::int64_t n) {
    if (n >= 100000000) return fmt::format("{:.1f}B", static_cast<double>(n) / 100000000.0);
    if (n < 10000) return std::to_string(n);
    return fmt::format("{:.1f}W", static_cast<double>(n) / 10000.0);
}

// Joins the items with a middle dot between spaces. An empty list gives "", and one item comes
// back alone with no separator: {"a","b"} gives "a · b".
std::string joincaps(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += " \u00b7 ";
        out += items[i];
    }
    return out;
}

namespace {
// Searched linearly by makerName with an exact, case-sensitive match on the key, so "Qwen" does
// not hit the "qwen" entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kMakerLabels{{
    {"qwen", "Qwen"},
    {"google", "Google"},
    {"mistral", "Mistral"},
    {"cohere", "Cohere"},
    {"meta", "Meta"},
    {"deepseek", "DeepSeek"},
    {"zhipu", "智谱"},
    {"openai", "OpenAI"},
    {"microsoft", "Microsoft"},
    {"moonshot", "Moonshot"},
    {"nvidia", "NVIDIA"},
    {"bge", "BGE"},
    {"ibm", "IBM"},
    {"stability", "Stability"},
    {"community", "Community"},
    {"tavily", "Tavily"},
    {"nousresearch", "Nous"},
    {"tencent", "混元"},
    {"ai21", "AI21"},
    {"baidu", "文心"},
    {"meituan", "美团"},
    {"bfl", "BFL"},
    {"shanghaiailab", "上海AI"},
    {"minimax", "MiniMax"},
    {"stepfun", "阶跃"},
    {"xai", "xAI"},
    {"01ai", "01.AI"},
    {"baichuan", "百川"},
    {"databricks", "Databricks"},
    {"liquid", "Liquid"},
    {"internlm", "书生"},
    {"bytedance", "字节"},
    {"grok", "Grok"},
}};
}  // namespace

// A table hit wins. An empty key gives "AI". Any other key keeps its first six bytes (not
// characters) with ASCII lower-case letters raised: "example" gives "EXAMPL".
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

// Returns a public URL only when dir/<maker>.webp exists as a regular file; a filesystem error
// counts as absent. For example, "qwen" with qwen.webp present gives
// "/assets/img/makers/qwen.webp", otherwise "".
std::string makerImg(std::string_view maker, const fs::path& dir) {
    // The key becomes part of a file name: nothing that could step out of the directory.
    if (maker.empty() || maker.front() == '.' ||
        maker.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return {};
    }
    std::string file = std::string(maker) + ".webp";
    std::error_code ec;
    if (!fs::is_regular_file(dir / file, ec)) return {};
    return "/assets/img/makers/" + file;
}

// Builds a JSON object from key to file name, e.g. meta.webp gives {"meta":"meta.webp"}. Names are
// sorted so the output is the same on every call, whatever order the directory yields. A read
// error ends the listing with what was gathered so far, and a name that is only ".webp" is skipped
// by the size test.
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

namespace {

// What a reload check compares: every *.html file of the directory with its size and time.
struct FileStamp {
    // File name only, as the listing is non-recursive.
    std::string name;
    std::int64_t mtime = 0;
    std::uintmax_t size = 0;
    // Defaulted comparison over name, time and size. Vector equality then spots any added,
    // removed, renamed, resized or touched file.
    bool operator==(const FileStamp&) const = default;
};

// The raw tick count of the filesystem clock. It is only compared for equality, never read as a
// time. -1 marks a file whose time could not be read.
std::int64_t mtimeOf(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    return ec ? -1 : static_cast<std::int64_t>(t.time_since_epoch().count());
}

// Lists the regular *.html files directly inside dir, sorted. It fails when the directory cannot
// be opened, when iteration errors, or when no file qualifies.
Result<std::vector<fs::path>> listTemplateFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return makeError(fmt::format("open {}: {}", dir.string(), ec.message()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // increment(ec) at the end of the previous pass sets ec, so a failed step is caught here
        // before the iterator is used.
        if (ec) return makeError(fmt::format("read {}: {}", dir.string(), ec.message()));
        const auto& p = it->path();
        if (p.extension() != ".html") continue;
        std::error_code fec;
        if (!fs::is_regular_file(p, fec)) continue;
        files.push_back(p);
    }
    if (files.empty()) return makeError(fmt::format("ombrix hub: 模板目录为空: {}", dir.string()));
    // Directory order is unspecified, so sorting keeps both the parse order and the stamp vectors
    // comparable between calls.
    std::sort(files.begin(), files.end());
    return files;
}

// An unreadable directory gives an empty list, which never equals a loaded set's.
std::vector<FileStamp> stampTemplates(const fs::path& dir) {
    std::vector<FileStamp> out;
    auto files = listTemplateFiles(dir);
    if (!files) return out;
    for (const auto& p : *files) {
        std::error_code ec;
        // A size that cannot be read is stored as 0 instead of dropping the entry, so the file
        // still counts in the comparison.
        auto size = fs::file_size(p, ec);
        out.push_back({p.filename().string(), mtimeOf(p), ec ? 0 : size});
    }
    return out;
}

// Partial tags naming a file of the set are replaced by the file's text, nested partials
// included, so a page is one parse; rendering a partial in place gives the same bytes as
// the engine's own partial handling, which would parse the partial again on every use. A
// chain deeper than kPartialDepth (a partial that includes itself) is left as a tag there.
constexpr int kPartialDepth = 8;

// Copies text while replacing each {{> name}} whose trimmed name is a key of files. Keys are full
// file names, so {{> head.html}} is inlined while {{> head}} stays a tag. The top call passes
// depth 0, so at most kPartialDepth levels get inlined.
std::string inlinePartials(const std::string& text, const std::map<std::string, std::string, std::less<>>& files,
                           int depth) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        auto open = text.find("{{>", pos);
        if (open == std::string::npos) break;
        auto close = text.find("}}", open + 3);
        if (close == std::string::npos) break;
        std::string_view name(text.data() + open + 3, close - open - 3);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        auto found = files.find(name);
        out.append(text, pos, open - pos);
        // An unknown name, or one past the depth limit, is copied verbatim with its braces so the
        // engine still sees the tag.
        if (found == files.end() || depth >= kPartialDepth) {
            out.append(text, open, close + 2 - open);
        } else {
            out += inlinePartials(found->second, files, depth + 1);
        }
        pos = close + 2;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace

// One parse of the whole set, shared by the renders that started while it was current.
struct Templates::State {
    // parsed is the master copy that is never rendered; spare holds clones returned after
    // successful renders, guarded by mu.
    struct Page {
        explicit Page(const std::string& text) : parsed(text) {}
        mst::mustache parsed;
        // Parsed copies not in use: the engine keeps per-render state in the object, so
        // each render takes one of its own.
        std::mutex mu;
        std::vector<std::unique_ptr<mst::mustache>> spare;
    };
    using PageMap = std::map<std::string, std::unique_ptr<Page>, std::less<>>;
    std::shared_ptr<PageMap> pages = std::make_shared<PageMap>();
    std::vector<FileStamp> stamp;

    // The maker images of `imgDir` (keys with a regular .webp file) and their JSON map.
    fs::path imgDir;
    // The image directory's write time at listing, compared in current() to decide whether to list
    // again.
    std::int64_t imgDirTime = 0;
    // Held by pointer so the lambdas of a render keep their listing even after current() swaps in
    // a new state.
    std::shared_ptr<const std::set<std::string, std::less<>>> images;
    std::shared_ptr<const std::string> imageMap;
};

namespace {

// Every file in the set becomes a page, partials included. Each is parsed alone first, so a syntax
// error is reported against that file's own text rather than the inlined one. Any failure rejects
// the whole set.
Result<std::shared_ptr<Templates::State>> parseSet(const std::map<std::string, std::string, std::less<>>& files) {
    auto st = std::make_shared<Templates::State>();
    for (const auto& [name, text] : files) {
        mst::mustache alone{text};
        if (!alone.is_valid()) return makeError(fmt::format("template: {}: {}", name, alone.error_message()));
        auto page = std::make_unique<Templates::State::Page>(inlinePartials(text, files, 0));
        if (!page->parsed.is_valid()) {
            return makeError(fmt::format("template: {}: {}", name, page->parsed.error_message()));
        }
        st->pages->emplace(name, std::move(page));
    }
    return st;
}

// Files are read as binary and keyed by file name, the same keys that inlinePartials looks up.
Result<std::map<std::string, std::string, std::less<>>> readSet(const fs::path& dir) {
    auto files = listTemplateFiles(dir);
    if (!files) return files.error();
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& p : *files) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // Checks the input stream, which catches a file that could not be opened. One such file
        // fails the whole read.
        if (!in) return makeError(fmt::format("read {}: cannot read file", p.string()));
        out.emplace(p.filename().string(), text.str());
    }
    return out;
}

void listImages(Templates::State& st, const fs::path& dir) {
    st.imgDir = dir;
    st.imgDirTime = mtimeOf(dir);
    auto names = std::make_shared<std::set<std::string, std::less<>>>();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code fec;
        if (name.size() > 5 && name.ends_with(".webp") && fs::is_regular_file(it->path(), fec)) {
            names->insert(name.substr(0, name.size() - 5));
        }
    }
    st.images = std::move(names);
    st.imageMap = std::make_shared<const std::string>(makerImgMap(dir));
}

}  // namespace

Templates::Templates() = default;
Templates::~Templates() = default;

// A disk-loaded set starts at generation 1 with its stamp taken now. Images are listed from the
// makerImgDir the new object holds, and the first reload check waits a full checkEvery.
Result<std::unique_ptr<Templates>> LoadTemplates(const fs::path& dir) {
    auto files = readSet(dir);
    if (!files) return files.error();
    auto parsed = parseSet(*files);
    if (!parsed) return parsed.error();
    auto set = std::make_unique<Templates>();
    set->sources = std::move(*files);
    set->dir = dir;
    (*parsed)->stamp = stampTemplates(dir);
    listImages(**parsed, set->makerImgDir);
    set->state_ = std::move(*parsed);
    set->generation_ = 1;
    set->checkedAt_ = std::chrono::steady_clock::now();
    return set;
}

std::uint64_t Templates::generation() const {
    (void)current();
    std::lock_guard lk(mu_);
    return generation_;
}

// Runs entirely under mu_, so concurrent callers line up and one reload serves all of them. There
// are three cases: no state yet (parse the in-memory sources), not due with an unchanged image
// directory (fast return), or a check against disk and images. A changed makerImgDir forces the
// check at once, even before checkEvery has passed.
std::shared_ptr<const Templates::State> Templates::current() const {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool due = now - checkedAt_ >= checkEvery;
    if (!state_) {
        // A set made by hand: parsed on first use, then kept.
        auto parsed = parseSet(sources);
        // A failed first parse still installs an empty state. Every render then reports its
        // template as missing instead of parsing again on each call.
        if (!parsed) {
            auto empty = std::make_shared<State>();
            listImages(*empty, makerImgDir);
            state_ = std::move(empty);
            log::logLine(fmt::format("[!] 页面模板解析失败: {}", parsed.error().text));
        } else {
            listImages(**parsed, makerImgDir);
            state_ = std::move(*parsed);
        }
        ++generation_;
        checkedAt_ = now;
        return state_;
    }
    if (!due && state_->imgDir == makerImgDir) return state_;
    // Updated even when the reload below fails, so a broken file is retried only once per
    // checkEvery.
    checkedAt_ = now;
    std::shared_ptr<State> fresh;
    // An empty dir marks a set built from sources in memory, which is never reread from disk.
    if (!dir.empty() && stampTemplates(dir) != state_->stamp) {
        auto files = readSet(dir);
        auto parsed = files ? parseSet(*files) : Result<std::shared_ptr<State>>(files.error());
        if (parsed) {
            fresh = std::move(*parsed);
            fresh->stamp = stampTemplates(dir);
            listImages(*fresh, makerImgDir);
        } else {
            // The pages keep the last good parse while the files are being edited.
            log::logLine(fmt::format("[!] 页面模板重新加载失败: {}", parsed.error().text));
        }
    }
    // A successful reload has already listed the images. Otherwise the listing is refreshed when
    // the directory path changes or the directory's own write time changes.
    if (!fresh && (state_->imgDir != makerImgDir || mtimeOf(makerImgDir) != state_->imgDirTime)) {
        // Same pages, new image list: the parsed pages are shared with the old state.
        auto copy = std::make_shared<State>();
        copy->pages = state_->pages;
        copy->stamp = state_->stamp;
        listImages(*copy, makerImgDir);
        fresh = std::move(copy);
    }
    // The generation counts only real swaps. Renders still holding the old state keep it alive
    // through their shared_ptr.
    if (fresh) {
        state_ = std::move(fresh);
        ++generation_;
    }
    return state_;
}

// ---------------------------------------------------------------- data tree

namespace {

std::string htmlEscape(const std::string& s) { return mst::html_escape<std::string>(s); }

// Letters, digits, '_' and '.' only. The body is spliced into a template string, so anything else,
// braces included, is refused and gives "".
bool isFieldName(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The value of the field that a function's section body names, unescaped.
std::string fieldText(const std::string& body, const mst::renderer& render) {
    // Renders the named field in triple braces, unescaped, against the section's context. The
    // calling function escapes the final result itself.
    auto name = trimmed(body);
    if (!isFieldName(name)) return {};
    return render("{{{" + std::string(name) + "}}}", false);
}

// The items of the list field that a function's section body names.
std::vector<std::string> fieldList(const std::string& body, const mst::renderer& render) {
    auto name = trimmed(body);
    if (!isFieldName(name)) return {};
    const std::string n(name);
    // Each item is followed by the 0x1f unit separator, then split on it. For example, ["a","b"]
    // renders as "a\x1fb\x1f", which splits into {"a","b"}; an empty or missing list gives no
    // items.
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

// Takes an optional sign and then leading digits, stopping at the first other character: "" gives
// 0, "12k" gives 12, "-3" gives -3.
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

// Numbers enter the tree as decimal text, which the template functions read back through parseInt.
mst::data num(std::int64_t n) { return mst::data(std::to_string(n)); }

// nullopt and an empty vector both give an empty list, which closes a section over the field.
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

// Shared by the card lists and the model page, so both expose the same card field names.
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

// The card fields plus the detail fields, with one entry per endpoint in its stored order.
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
        // Only an http(s) address becomes a link; a stored "javascript:" one shows nothing
        // (an empty text would still open the section: the member is left out instead).
        if (isWebLink(e.SignupURL)) x.set("SignupURL", mst::data(e.SignupURL));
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
// Maker images come from the set's listing of the directory, not a file check per card.
void setFunctions(mst::data& d, std::shared_ptr<const std::set<std::string, std::less<>>> images,
                  std::shared_ptr<const std::string> imageMap) {
    // Each lambda gets the raw section body and reads the named field through the renderer. For
    // example, {{#fmtctx}}Context{{/fmtctx}} with Context "131072" outputs "131.1K".
    d.set("fmtctx", mst::lambda2{[](const std::string& body, const mst::renderer& r) {
              return htmlEscape(fmtctx(parseInt(fieldText(body, r))));
          }});
    d.set("joincaps", mst::lambda2{[](const std::string& body, const mst::renderer& r) {
              return htmlEscape(joincaps(fieldList(body, r)));
          }});
    d.set("makerName", mst::lambda2{[](const std::string& body, const mst::renderer& r) {
              return htmlEscape(makerName(fieldText(body, r)));
          }});
    // Checks the key against the state's listing captured at render time, not against the
    // filesystem.
    d.set("makerImg", mst::lambda2{[images](const std::string& body, const mst::renderer& r) {
              const std::string maker = fieldText(body, r);
              // The same refusals as makerImg: nothing that could name another path.
              if (maker.empty() || maker.front() == '.' ||
                  maker.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || !images->contains(maker)) {
                  return std::string();
              }
              return htmlEscape("/assets/img/makers/" + maker + ".webp");
          }});
    // JSON for a script element; the writer already escapes <, > and &.
    d.set("makerImgMap", mst::lambda2{[imageMap](const std::string&, const mst::renderer&) { return *imageMap; }});
}

}  // namespace

// The state is fetched once, so the page, its images and the map all come from one generation even
// if a reload happens during the render.
Templates::Rendered Templates::render(std::string_view name, const pageData& p) const {
    auto state = current();
    auto found = state->pages->find(name);
    // An unknown name gives empty html with the error set, and nothing is rendered.
    if (found == state->pages->end()) return {{}, fmt::format("template {} is not in the set", name)};
    State::Page& page = *found->second;

    mst::data d;
    d.set("Title", mst::data(p.Title));
    d.set("Desc", mst::data(p.Desc));
    d.set("Path", mst::data(p.Path));
    d.set("Base", mst::data(p.Base));
    d.set("Stats", statsData(p.Stats));
    d.set("Featured", cardList(p.Featured));
    // false rather than an empty object, so a {{#Model}} section is skipped when there is no
    // model.
    d.set("Model", p.Model ? modelData(*p.Model) : mst::data(false));
    d.set("Related", cardList(p.Related));
    d.set("Cards", cardList(p.Cards));
    d.set("Files", fileList(p.Files));
    d.set("PubKey", mst::data(p.PubKey));
    d.set("LatestVersion", mst::data(p.LatestVersion));
    d.set("Year", num(p.Year));
    d.set("Lang", mst::data(p.Lang));
    d.set("Canonical", mst::data(p.Canonical));
    setFunctions(d, state->images, state->imageMap);

    std::unique_ptr<mst::mustache> tmpl;
    {
        std::lock_guard lk(page.mu);
        if (!page.spare.empty()) {
            tmpl = std::move(page.spare.back());
            page.spare.pop_back();
        }
    }
    // With no spare clone, a copy of the master is made. The pool grows to the largest number of
    // renders of this page at once and never shrinks.
    if (!tmpl) tmpl = std::make_unique<mst::mustache>(page.parsed);

    Rendered out;
    out.html.reserve(64 * 1024);
    // Pieces are appended as the engine produces them; the 64 KiB reserve above saves regrowing
    // for typical pages.
    tmpl->render(d, [&out](const std::string& piece) { out.html += piece; });
    if (!tmpl->is_valid()) {
        // A failed render leaves its error in the object; that copy is not used again.
        out.error = fmt::format("template {}: {}", name, tmpl->error_message());
        return out;
    }
    // Only a clone whose render succeeded goes back to the pool, under the page's lock.
    std::lock_guard lk(page.mu);
    page.spare.push_back(std::move(tmpl));
    return out;
}

}  // namespace ombrix::hub
