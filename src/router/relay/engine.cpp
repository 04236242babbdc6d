#include "router/relay/engine.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "router/relay/aliases.hpp"
#include "router/metrics.hpp"
#include "router/relay/affinity.hpp"
#include "router/relay/fit.hpp"
#include "router/relay/retry_after.hpp"
#include "router/relay/server_timing.hpp"
#include "router/service.hpp"
#include "router/surfaces/answer.hpp"
#include "router/surfaces/stream.hpp"
#include "router/wire/codecs.hpp"

namespace ombrix::router {
namespace {

constexpr std::size_t kRefusedDrain = 4096;
// A JSON answer is kept up to this size to read its usage; larger answers count 0 tokens.
constexpr std::size_t kUsageScanLimit = 4 * 1024 * 1024;
constexpr std::size_t kJSONFlushBytes = 64 * 1024;

bool hopByHop(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "connection", "keep-alive", "transfer-encoding", "content-length", "proxy-connection", "upgrade",
        "te",         "trailer"};
    return std::any_of(std::begin(kNames), std::end(kNames), [&](auto n) { return text::equalFold(n, name); });
}

std::string trimSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// True when a failed send cannot have reached the upstream, as the HTTP client reads its
// transport's result: nothing valid to send, no name, no connection, no TLS session.
bool neverSent(const Error& e) { return e.delivery == Delivery::notSent || e.is(Errc::badRequest); }


// An OpenAI client's chat body for an OpenAI-kind upstream: the upstream's model id, and
// max_tokens (or max_completion_tokens) held at the model's output limit, so a client asking
// for more than the model allows (coding agents ask for tens of thousands) is not refused
// and does not cost a failover hop. Written from the client's parse, which stays as it is
// for the next candidate.
std::string openAIUpstreamBody(const std::optional<boost::json::object>& parsed, const Upstream& up) {
    static const boost::json::object kEmpty;
    const boost::json::object& o = parsed ? *parsed : kEmpty;
    const boost::json::value model(up.UpModel);
    const boost::json::value cap(up.MaxOutput);
    std::array<json::Replacement, 3> replace{json::Replacement{"model", &model}};
    std::size_t n = 1;
    if (up.MaxOutput > 0) {
        for (const char* key : {"max_tokens", "max_completion_tokens"}) {
            const auto* v = o.if_contains(key);
            if (v && v->is_int64() && v->get_int64() > up.MaxOutput) replace[n++] = {key, &cap};
        }
    }
    return json::writeNumbersAsDoubles(o, std::span(replace.data(), n));
}

std::string encodeForGemini(const wire::Request& conversation, const wire::EncodeOptions& encode) {
    wire::Request r = conversation;
    wire::dropForeignReasoning(r, "gemini");
    return wire::gemini::encodeRequest(r, encode);
}

void noteDropped(const wire::Request& conversation, std::string_view format, std::string* dropped) {
    if (dropped == nullptr) return;
    const wire::DroppedNames names = wire::droppedFor(conversation, format);
    if (!names.empty()) *dropped = names.header();
}

// An OpenAI client's chat body for a gemini-kind upstream. A body that the OpenAI codec
// cannot read is sent as the empty request, which the upstream refuses in its own words.
std::string geminiUpstreamBody(std::string_view chatBody, const wire::EncodeOptions& encode, std::string* dropped) {
    auto decoded = wire::openai::decodeRequest(chatBody);
    auto* d = std::get_if<wire::Decoded>(&decoded);
    if (d == nullptr) return "{}";
    noteDropped(d->request, "gemini", dropped);
    return encodeForGemini(d->request, encode);
}

}  // namespace

namespace {

std::string_view metricOutcome(Next next) {
    return next == Next::relay ? "answered" : next == Next::nextCandidate ? "failover" : "refused";
}

// The `model` of a chat body; "auto" when it is not an object or names no model.
std::string modelOf(const std::optional<boost::json::object>& body) {
    if (!body) return std::string(kAutoModel);
    std::string m = json::getString(*body, "model");
    return m.empty() ? std::string(kAutoModel) : m;
}

// What the choice of candidates reads of a request: what it needs of a model, and (for the
// router's own choices only) which conversation it continues.
Needs needsOfRequest(const std::optional<boost::json::object>& parsed, const wire::Request* conversation) {
    if (conversation != nullptr) return needsOf(*conversation);
    if (parsed) return needsOf(*parsed);
    return {};
}
std::uint64_t conversationOf(const std::optional<boost::json::object>& parsed, const wire::Request* conversation) {
    if (conversation != nullptr) return conversationKey(*conversation);
    if (parsed) return conversationKey(*parsed);
    return 0;
}

}  // namespace

Result<net::ClientRequest> buildUpstreamRequest(std::string_view chatBody, bool stream, const Upstream& up) {
    return buildUpstreamRequest(chatBody, json::parseObject(chatBody), stream, up);
}

Result<net::ClientRequest> buildUpstreamRequest(std::string_view chatBody,
                                                const std::optional<boost::json::object>& parsed, bool stream,
                                                const Upstream& up, const wire::Request* conversation,
                                                std::string* dropped) {
    net::ClientRequest req;
    req.method = "POST";
    const std::string base = trimSlashes(up.BaseURL);
    const wire::EncodeOptions encode{up.UpModel, up.MaxOutput};
    if (up.Kind == "gemini") {
        req.url = base + "/models/" + up.UpModel + (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
        if (conversation != nullptr) {
            noteDropped(*conversation, "gemini", dropped);
            req.body = encodeForGemini(*conversation, encode);
        } else {
            req.body = geminiUpstreamBody(chatBody, encode, dropped);
        }
        if (!up.APIKey.empty()) req.headers.push_back({"x-goog-api-key", up.APIKey});
    } else if (conversation != nullptr) {
        if (auto why = wire::openai::unsendable(*conversation)) return makeError(Errc::badRequest, std::move(*why));
        req.url = base + "/chat/completions";
        noteDropped(*conversation, "openai", dropped);
        wire::Request r = *conversation;
        wire::dropForeignReasoning(r, "openai");
        req.body = wire::openai::encodeRequest(r, encode);
        if (!up.APIKey.empty()) req.headers.push_back({"Authorization", "Bearer " + up.APIKey});
    } else {
        req.url = base + "/chat/completions";
        req.body = openAIUpstreamBody(parsed, up);
        if (!up.APIKey.empty()) req.headers.push_back({"Authorization", "Bearer " + up.APIKey});
    }
    req.headers.push_back({"Content-Type", "application/json"});
    auto url = boost::urls::parse_absolute_uri(req.url);
    if (!url || url->host().empty()) {
        return makeError(fmt::format("parse \"{}\": invalid URL", req.url));
    }
    auto scheme = url->scheme();
    if (scheme != "http" && scheme != "https") {
        return makeError(fmt::format("unsupported protocol scheme \"{}\"", scheme));
    }
    return req;
}

std::optional<std::string> LineSplitter::finish() {
    if (partial_.empty()) return std::nullopt;
    std::string last = std::move(partial_);
    partial_.clear();
    if (!last.empty() && last.back() == '\r') last.pop_back();
    return last;
}

namespace {

// A token count within 0 ... 10^12, so that an upstream can neither shrink the usage
// windows nor push them past what they can add.
std::int64_t tokenCount(const boost::json::object& usage, std::string_view key) {
    return std::clamp<std::int64_t>(json::getInt(usage, key), 0, 1'000'000'000'000);
}

}  // namespace

namespace {

std::optional<std::pair<std::int64_t, std::int64_t>> usageIn(const boost::json::object* o) {
    if (auto it = o->find("usage"); it != o->end() && it->value().is_object()) {
        const auto& u = it->value().get_object();
        return std::pair{tokenCount(u, "prompt_tokens"), tokenCount(u, "completion_tokens")};
    }
    if (auto it = o->find("usageMetadata"); it != o->end() && it->value().is_object()) {
        const wire::Usage u = wire::gemini::usageOf(*o);
        return std::pair{u.input, u.output};
    }
    return std::nullopt;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> usageOf(std::string_view text) {
    if (text.find("sage") == std::string_view::npos) return std::nullopt;  // cheap pre-check
    // Read and dropped here: the parsed answer lives in a buffer on the stack (and in
    // blocks from the heap only when it outgrows that), not in one allocation per node.
    unsigned char buffer[4096];
    boost::json::monotonic_resource memory(buffer, sizeof buffer);
    auto v = json::parse(text, &memory);
    if (!v || !v->is_object()) return std::nullopt;
    return usageIn(&v->get_object());
}

AnswerScan scanOpenAIAnswer(std::string_view text) {
    AnswerScan out;
    if (text.find("sage") == std::string_view::npos) {
        // Nothing to count, so no parse: the shape of an answer is enough here (an answer
        // that is not one fails in the client's own reading, not silently).
        const auto t = trimSpace(text);
        if (!t.starts_with('{') || !t.ends_with('}')) return out;
        const auto at = t.find("\"choices\"");
        if (at == std::string_view::npos) return out;
        auto rest = trimSpace(t.substr(at + 9));
        if (!rest.starts_with(':')) return out;
        rest = trimSpace(rest.substr(1));
        out.answer = rest.starts_with('[');
        return out;
    }
    unsigned char buffer[4096];
    boost::json::monotonic_resource memory(buffer, sizeof buffer);
    auto v = json::parse(text, &memory);
    if (!v || !v->is_object()) return out;
    const auto* o = &v->get_object();
    const auto* choices = o->if_contains("choices");
    out.answer = choices && choices->is_array();
    out.usage = usageIn(o);
    return out;
}

net::awaitable<std::optional<std::string>> readWhole(net::Response& answer, std::size_t limit, WriteOutcome& out) {
    // One byte over the limit is enough to know the answer is too large.
    auto body = co_await answer.readAll(limit + 1);
    if (!body) co_return std::nullopt;
    if (body->size() > limit) {
        out.tooLarge = true;
        co_return std::nullopt;
    }
    co_return std::move(*body);
}

net::awaitable<WriteOutcome> writeJSONAnswer(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                             std::size_t maxWhole) {
    WriteOutcome out;
    auto head = [&] {
        for (const auto& h : answer.headers()) {
            if (!hopByHop(h.name)) ex.addHeader(h.name, h.value);
        }
        ex.setHeader("X-Routed-Via", routedVia(up));
    };
    if (up.Kind == "gemini") {
        auto body = co_await readWhole(answer, maxWhole, out);
        if (!body) co_return out;
        auto a = clientAnswer(*body, up);
        if (!a) {
            // A 200 that holds no answer: nothing was written, so another candidate may answer.
            out.retry = true;
            out.why = "上游应答无法解析";
            co_return out;
        }
        if (auto u = usageOf(*body)) std::tie(out.tokensIn, out.tokensOut) = *u;
        std::string converted = wire::openai::encodeAnswer(*a, up.UpModel);
        head();
        const bool started = co_await ex.startStream(answer.status());
        if (!started) co_return out;
        co_await ex.write(converted);
        co_await ex.finish();
        out.ok = !ex.clientGone();
        co_return out;
    }
    // The answer is held until it is whole (up to the usage scan's limit) so that a 200
    // without an answer in it can still go to the next candidate; a JSON answer is of no
    // use to the client before its end anyway. A larger one streams through in 64 KiB
    // pieces, unread.
    std::string seen;
    bool streaming = false;
    std::size_t buffered = 0;
    for (;;) {
        auto chunk = co_await answer.read();
        if (!chunk) {
            if (!streaming) {
                out.retry = true;
                out.why = "上游连接中断";
            }
            co_return out;
        }
        if (chunk->empty()) break;
        if (!streaming && seen.size() + chunk->size() <= kUsageScanLimit) {
            seen += *chunk;
            continue;
        }
        if (!streaming) {
            streaming = true;
            head();
            const bool started = co_await ex.startStream(answer.status());
            if (!started) co_return out;
            co_await ex.write(seen);
            buffered = seen.size();
            seen.clear(), seen.shrink_to_fit();
        }
        co_await ex.write(*chunk);
        buffered += chunk->size();
        if (buffered >= kJSONFlushBytes) {
            buffered = 0;
            const bool flushed = co_await ex.flush();
            if (!flushed) co_return out;
        }
    }
    if (!streaming) {
        const AnswerScan scan = scanOpenAIAnswer(seen);
        if (!scan.answer) {
            out.retry = true;
            out.why = "上游应答无法解析";
            co_return out;
        }
        if (scan.usage) std::tie(out.tokensIn, out.tokensOut) = *scan.usage;
        head();
        const bool started = co_await ex.startStream(answer.status());
        if (!started) co_return out;
        co_await ex.write(seen);
    }
    co_await ex.finish();
    if (ex.clientGone()) co_return out;
    out.ok = true;
    co_return out;
}

namespace {

// An OpenAI stream's data line that names a finish reason ("finish_reason": a text, not
// null): the protocol's own end of an answer. A look for the member, no parse.
bool namesFinish(std::string_view payload) {
    constexpr std::string_view kKey = "\"finish_reason\"";
    for (auto at = payload.find(kKey); at != std::string_view::npos; at = payload.find(kKey, at + kKey.size())) {
        std::string_view rest = payload.substr(at + kKey.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == ':')) rest.remove_prefix(1);
        if (rest.starts_with('"')) return true;
    }
    return false;
}

// An OpenAI stream's data line that plainly starts the answer: a non-empty "content" text
// and no "error" member. Both names are looked for with their quotes, which a JSON text
// holds only as member names (inside a string they would be escaped), so no parse is needed
// for the usual first event; anything else is read by the decoder.
bool startsAnswer(std::string_view payload) {
    constexpr std::string_view kContent = "\"content\":\"";
    const auto at = payload.find(kContent);
    if (at == std::string_view::npos || at + kContent.size() >= payload.size()) return false;
    return payload[at + kContent.size()] != '"' && payload.find("\"error\"") == std::string_view::npos;
}

// Forwards an OpenAI event stream line by line, noting the usage, errors and finish it
// reports. Until the first event with content the lines are held: nothing has reached the
// client, and a stream that breaks before then goes to the next candidate.
struct StreamForwarder {
    StreamForwarder(net::Exchange& e, WriteOutcome& o, std::size_t maxEvent) : ex(e), out(o), maxEvent(maxEvent) {}

    net::Exchange& ex;
    WriteOutcome& out;
    std::size_t maxEvent;
    std::unique_ptr<wire::StreamDecoder> decoder;  // made for the first event it must read
    std::string held;
    bool content = false;  // an event with content has been seen
    bool finished = false;
    std::string error;  // the first error event's message

    void emit(std::string_view line) {
        if (line.starts_with("data:")) {
            std::string_view payload = line.substr(5);
            while (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
            if (!content && startsAnswer(payload)) {
                content = true;
            } else if (!content) {
                // Read in full only until the answer starts.
                wire::Deltas ds;
                std::string event(line);
                event += "\n\n";
                if (!decoder) {
                    decoder = wire::openai::streamDecoder();
                    decoder->limit(maxEvent);
                }
                decoder->feed(event, ds);
                for (const auto& d : ds) {
                    switch (d.kind) {
                    case wire::Delta::Kind::error:
                        if (error.empty()) error = d.text;
                        break;
                    case wire::Delta::Kind::text:
                    case wire::Delta::Kind::reasoning:
                    case wire::Delta::Kind::toolStart:
                    case wire::Delta::Kind::finish: content = true; break;
                    default: break;
                    }
                }
            } else if (payload.starts_with("{\"error\"")) {
                if (error.empty()) error = "上游流报错";
            }
            if (auto u = usageOf(payload)) std::tie(out.tokensIn, out.tokensOut) = *u;
            if (namesFinish(payload)) finished = true;
        }
        if (!content) {
            held.append(line).append("\n");
            return;
        }
        if (!held.empty()) {
            ex.append(held);
            held.clear();
        }
        ex.append(line);
        ex.append("\n");
    }
};

// A gemini-kind answer that came whole, as the chunks of an OpenAI stream.
std::string openAIChunksOfWhole(std::string body, const Upstream& up) {
    auto encoder = wire::openai::streamEncoder(up.UpModel);
    auto a = upstreamAnswer(body, up);
    if (!a) return encoder->fail(body);
    return encoder->encode(wire::deltasOf(*a)) + encoder->end();
}

// The head of a relayed event stream, sent once the stream is known to carry an answer.
net::awaitable<bool> startEventStream(net::Exchange& ex, const Upstream& up, int status) {
    ex.setHeader("Content-Type", "text/event-stream; charset=utf-8");
    ex.setHeader("Cache-Control", "no-cache");
    ex.setHeader("Connection", "keep-alive");
    ex.setHeader("X-Accel-Buffering", "no");
    ex.setHeader("X-Routed-Via", routedVia(up));
    co_return co_await ex.startStream(status);
}

}  // namespace

net::awaitable<WriteOutcome> writeEventStream(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                              std::size_t maxWhole) {
    if (up.Kind == "gemini") {
        static constexpr StreamShape kShape{"text/event-stream; charset=utf-8", openAIChunksOfWhole};
        ex.setHeader("Connection", "keep-alive");
        auto encoder = wire::openai::streamEncoder(up.UpModel);
        co_return co_await pumpStream(ex, answer, up, *encoder, kShape, maxWhole);
    }
    WriteOutcome out;
    StreamForwarder fwd(ex, out, maxWhole);
    // An event may be as large as a whole answer (inline image data), and no larger.
    LineSplitter splitter(maxWhole);
    bool started = false;
    // Set when the stream broke: before the first content the next candidate's turn
    // (nothing written), after it the client gets the error event.
    std::optional<std::string> why;
    bool cancelled = false;
    for (;;) {
        auto chunk = co_await answer.read();
        if (!chunk) {
            why = "上游连接中断";
            cancelled = chunk.error().is(Errc::cancelled);
            break;
        }
        if (chunk->empty()) break;
        const bool fits = splitter.each(*chunk, [&fwd](std::string_view line) { fwd.emit(line); });
        if (!fwd.error.empty() && !fwd.content) {
            why = fwd.error;
            break;
        }
        if (!fits) {
            why = fmt::format("上游流的一行超过 {} 字节上限", maxWhole);
            break;
        }
        if (fwd.content) {
            if (!started) {
                // The reply head goes out with the first content. Write errors toward the
                // client are ignored: the upstream is read to its end.
                started = true;
                co_await startEventStream(ex, up, answer.status());
            }
            // Every complete line that arrived goes out now, together: a client acts on an
            // event at the empty line that ends it, and nothing here waits for later bytes.
            co_await ex.flush();
        }
    }
    if (!why) {
        if (auto last = splitter.finish()) fwd.emit(*last);
        if (!fwd.content) {
            why = fwd.error.empty() ? std::string("上游流在内容之前结束") : fwd.error;
        } else if (!fwd.error.empty()) {
            out.broken = true;
            out.why = fwd.error;
        } else if (!fwd.finished) {
            // A clean end without the protocol's finish is a cut, not an answer.
            why = "上游流未发出结束标记便已结束";
        }
    }
    if (why && !started) {
        out.why = *why;
        out.retry = !cancelled;
        co_return out;
    }
    if (!started) {
        started = true;
        co_await startEventStream(ex, up, answer.status());
    }
    if (why) {
        out.why = *why;
        if (!cancelled) {
            out.broken = true;
            ex.append(wire::openai::streamEncoder(up.UpModel)->fail(out.why));
        }
    }
    co_await ex.flush();
    co_await ex.finish();
    // A client that went away does not stop the reading, and a whole stream still counts.
    out.ok = !why || !ex.clientGone();
    co_return out;
}

namespace {

// A request slot taken in a provider's windows: given back when the guard goes (a request
// that cannot have reached the upstream, an early return, an exception) unless kept, in
// which case the settlement takes it.
class SlotHold {
public:
    SlotHold(RouterState& state, const Upstream& up, const Admission& admission)
        : state_(state), up_(up), admission_(admission) {}
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    ~SlotHold() {
        if (!settled_) state_.release(up_, admission_);
    }
    // The upstream may have seen the request: the slot is spent.
    void keep(Settlement& settlement) {
        if (settled_) return;
        settled_ = true;
        if (!admission_.slotMinute.empty()) {
            settlement.slots.push_back({up_.ProviderID, admission_.slotMinute, admission_.slotDay});
        }
    }

private:
    RouterState& state_;
    const Upstream& up_;
    const Admission& admission_;
    bool settled_ = false;
};

// What the relay does to an endpoint at fault.
void markEndpoint(RouterState& state, const Upstream& up, Hold hold, const std::string& message) {
    if (hold == Hold::keyRejected || hold == Hold::modelWithdrawn) {
        state.quarantine(up, std::string(holdReason(hold)), message, clock::now() + holdSeconds(hold));
    } else {
        state.markFailure(up);
    }
}

std::string withUpstreamMessage(std::string prefix, const std::string& message) {
    if (message.empty()) return prefix;
    return prefix + ": " + message;
}

// The bytes of a refused answer read for its reason before it is dropped.
constexpr std::size_t kRefusedRead = 8192;

}  // namespace

net::awaitable<RelayResult> Router::relay(net::Exchange& ex, std::string body,
                                          std::optional<boost::json::object> parsed, bool stream, ResponseWriter writer,
                                          std::shared_ptr<const wire::Request> conversation) {
    const std::string model = conversation
                                  ? (conversation->model.empty() ? std::string(kAutoModel) : conversation->model)
                                  : modelOf(parsed);
    // With the kept state valid this touches no other thread; each candidate is admitted
    // when its turn comes, against the windows as they stand then.
    // Read of the request only when the router picks the model: a named model is not fitted.
    Needs needs;
    const auto read = [&parsed, c = conversation.get()] { return needsOfRequest(parsed, c); };
    auto choice = co_await state().choose(model, [&read, &needs] { return needs = read(); });
    std::uint64_t conversationId = 0;
    if (choice.chosen) {
        // Refused here, nothing sent and no window slot taken, when nothing that could be
        // sent can serve the request.
        if (choice.unfit && std::none_of(choice.list.begin(), choice.list.end(), sendable)) {
            co_return RelayResult{{}, 400, unfitMessage(needs)};
        }
        conversationId = conversationOf(parsed, conversation.get());
        affinity_.preferRemembered(conversationId, choice.list, clock::now(), [this](const Upstream& up) {
            const Admission a = state().admit(up, false);
            return sendable(up) && a.room && !a.failing;
        });
    }
    RelayResult r = co_await relayOver(ex, std::move(body), std::move(parsed), stream, writer, std::move(conversation),
                                       model, std::move(choice.list));
    if (conversationId != 0 && r.status == 200 && !r.error) affinity_.remember(conversationId, r.up, clock::now());
    co_return r;
}

net::awaitable<RelayResult> Router::relayOver(net::Exchange& ex, std::string body,
                                              std::optional<boost::json::object> parsed, bool stream,
                                              ResponseWriter writer, std::shared_ptr<const wire::Request> conversation,
                                              std::string model, std::vector<Upstream> candidates) {
    RelayTimer timer;
    if (candidates.empty()) {
        RelayResult r{{}, 404, fmt::format("模型 {} 无可用端点：请先在管理界面填入对应提供商的免费密钥", model)};
        r.unrouted = true;
        co_return r;
    }
    Settlement settlement;
    auto done = [&settlement](RelayResult r) {
        r.settlement = std::move(settlement);
        return r;
    };
    std::optional<std::string> lastError;
    std::optional<int> failoverStatus;
    std::string lastCode;
    WindowSkips windowSkips;
    std::string windowError;
    bool droppedShown = false;  // the reply carries an X-Ombrix-Dropped header
    for (const auto& up : candidates) {
        const Admission admission = state().admit(up, sendable(up));
        const EndpointLimits& limits = admission.limits;
        if (!sendable(up)) {
            lastError = fmt::format("提供商 {} 尚未配置密钥", up.Provider);
            continue;
        }
        windowSkips.note(admission);
        if (!admission.room) {
            countLocalLimit(up, admission.window);
            windowError = fmt::format("提供商 {} 本地限额窗口已满（RPM {} / RPD {} / TPM {}）", up.Provider, limits.rpm,
                                      limits.rpd, limits.tpm);
            lastError = windowError;
            continue;
        }
        // From here the admission holds a slot in the provider's windows: a request that
        // cannot have reached the upstream gives it back, any other keeps it.
        SlotHold slot(state(), up, admission);
        std::string dropped;
        auto req = buildUpstreamRequest(body, parsed, stream, up, conversation.get(), &dropped);
        if (!req) {
            // A request this upstream kind cannot take is the request's own fault unless
            // another candidate answers.
            if (req.error().is(Errc::badRequest)) failoverStatus = 400;
            lastError = req.error().text;
            continue;
        }
        // What this candidate is not given, told with whatever it answers.
        if (!dropped.empty()) {
            ex.setHeader("X-Ombrix-Dropped", std::move(dropped));
            droppedShown = true;
        } else if (droppedShown) {
            ex.removeHeader("X-Ombrix-Dropped");
            droppedShown = false;
        }
        if (ex.clientGone()) {
            ex.abandon();
            co_return done(RelayResult{up, 499, std::string("客户端已断开")});
        }
        req->idleTimeout = opts().UpstreamIdleLimit;
        timer.sending();
        auto answer = co_await client().send(std::move(*req), &stop());
        timer.answered();
        if (answer || !neverSent(answer.error())) slot.keep(settlement);
        if (!answer) {
            countUnreachable(up);
            state().markFailure(up);
            log::logLine(fmt::format("[ROUTE] {}@{} 请求失败: {}", up.ModelID, up.ProviderID, answer.error().text));
            lastError = answer.error().text;
            continue;
        }
        auto& res = **answer;
        const int status = res.status();
        std::string refused;
        if (status >= 300) {
            // Read for the reason, then dropped, so that the connection can be used again.
            auto got = co_await res.readAll(kRefusedRead);
            if (got) refused = std::move(*got);
            res.close();
            timer.bodyRead();
        }
        const Verdict verdict = classifyAnswer(status, refused);
        countAnswerHead(up, metricOutcome(verdict.next), timer.upstreamMs() / 1000);
        switch (verdict.next) {
        case Next::nextCandidate: {
            // Every refusal the client may hear of, the overload and the endpoint's own
            // limits alike; a redirect is only a failure here.
            if (status >= 400) failoverStatus = status;
            const UpstreamError said = readUpstreamError(refused);
            lastCode = said.name();
            lastError = withUpstreamMessage(fmt::format("提供商 {} 返回 {}，切换下一个端点", up.Provider, status),
                                            status >= 400 ? said.message : std::string());
            if (auto wait = upstreamWait(res.headers(), clock::now()); wait && (status == 429 || status == 503)) {
                state().markRateLimited(up, clock::now() + *wait);
                countFailover(up, "rate_limited");
            } else {
                markEndpoint(state(), up, verdict.hold, said.message);
                countFailover(up, status == 429                   ? "status_429"
                                  : status >= 400 && status < 500 ? "status_4xx"
                                                                  : "status_5xx");
            }
            log::logLine(fmt::format("[ROUTE] {}@{} 上游 {}，failover", up.ModelID, up.ProviderID, status));
            continue;
        }
        case Next::endWithStatus: {
            const UpstreamError said = readUpstreamError(refused);
            RelayResult r{up, status, withUpstreamMessage(fmt::format("upstream {}", status), said.message)};
            r.upstreamCode = said.name();
            co_return done(std::move(r));
        }
        case Next::relay: break;
        }
        // State changes from here on are kept in memory and written behind: the client's
        // answer does not wait for bookkeeping.
        if (admission.failing) {
            state().clearFailure(up);
        }
        // An answer that says nothing is left pauses the endpoint until its reset, so the
        // next request does not spend a hop on a 429.
        if (auto wait = exhaustedWait(res.headers(), clock::now())) {
            state().markRateLimited(up, clock::now() + *wait);
        }
        ex.setHeader("Server-Timing", timer.header());
        const std::size_t maxWhole = opts().UpstreamBodyLimit;
        auto open = std::make_unique<OpenAnswer>();
        WriteOutcome w = co_await writer(ex, res, up, maxWhole);
        open.reset();
        res.close();
        if (w.tooLarge || w.retry) timer.bodyRead();
        if (w.tooLarge) {
            state().markFailure(up);
            log::logLine(fmt::format("[ROUTE] {}@{} 上游响应超过 {} 字节上限，按失败处理，failover", up.ModelID,
                                     up.ProviderID, maxWhole));
            lastError = fmt::format("提供商 {} 的响应超过 {} 字节上限，切换下一个端点", up.Provider, maxWhole);
            continue;
        }
        if (w.retry) {
            state().markFailure(up);
            log::logLine(fmt::format("[ROUTE] {}@{} 流式应答为空或出错，failover", up.ModelID, up.ProviderID));
            lastError = withUpstreamMessage(fmt::format("提供商 {} 的流式应答为空或出错，切换下一个端点", up.Provider),
                                            w.why);
            continue;
        }
        if (w.broken) {
            state().markFailure(up);
            log::logLine(fmt::format("[ROUTE] {}@{} 流式应答中途中断", up.ModelID, up.ProviderID));
        }
        if (!w.ok) {
            // A reply cut short must not end like a whole one.
            ex.abandon();
            co_return done(RelayResult{up, 499, std::string("响应写出中断")});
        }
        countRelayed(up, w.tokensIn, w.tokensOut, timer.totalSeconds());
        settlement.tokenProvider = up.ProviderID;
        settlement.tokensIn = w.tokensIn;
        settlement.tokensOut = w.tokensOut;
        co_return done(RelayResult{up, 200, std::nullopt});
    }
    // An endpoint that could serve the request is only waiting for its window, whatever the
    // others answered: a client told when to come back is served then, one told 404 or 502
    // gives up.
    if (windowSkips.skipped > 0) co_return done(RelayResult{{}, 429, windowError, windowSkips.earliest});
    RelayResult r{{}, failoverStatus.value_or(502), lastError};
    r.upstreamCode = lastCode;
    co_return done(std::move(r));
}

}  // namespace ombrix::router
