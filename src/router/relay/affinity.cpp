// Conversation keys and the bounded memory of where each conversation was answered.
#include "router/relay/affinity.hpp"

#include <string_view>

namespace ombrix::router {
namespace {

namespace bj = boost::json;

// FNV-1a over the pieces, each ended by a separator that text cannot hold.
struct Hash {
    std::uint64_t h = 14695981039346656037ull;
    bool any = false;
    void add(std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
        if (!s.empty()) any = true;
    }
    void end() {
        h ^= 0xff;
        h *= 1099511628211ull;
    }
    // 0 is kept for a key with no text in it, so a real hash that comes out as 0 is turned into 1
    // and still counts as a key.
    std::uint64_t value() const { return any ? (h == 0 ? 1 : h) : 0; }
};

std::string_view stringOf(const bj::value* v) {
    if (v == nullptr || !v->is_string()) return {};
    return v->get_string();
}

// A string content is hashed whole; an array content contributes the text member of each object
// part, and anything else adds nothing.
void addContent(Hash& hash, const bj::value* content) {
    if (content == nullptr) return;
    if (content->is_string()) {
        hash.add(content->get_string());
        return;
    }
    if (!content->is_array()) return;
    for (const auto& part : content->get_array()) {
        if (part.is_object()) hash.add(stringOf(part.get_object().if_contains("text")));
    }
}

}  // namespace

// The pieces are separated so that text cannot slide between them: system "ab" with no user text
// hashes unlike system "a" with user text "b", because end() falls between the two.
std::uint64_t conversationKey(const wire::Request& req) {
    Hash hash;
    hash.add(req.system);
    hash.end();
    // Only the first user message counts, and only its text parts; the loop stops there even when
    // that message has no text.
    for (const auto& m : req.messages) {
        if (m.role != "user") continue;
        for (const auto& p : m.parts) {
            if (p.type == wire::PartType::text) hash.add(p.text);
        }
        break;
    }
    hash.end();
    // Each tool name gets its own separator, so the order and number of tools change the hash.
    for (const auto& t : req.tools) {
        hash.add(t.name);
        hash.end();
    }
    return hash.value();
}

// Every system and developer message is hashed wherever it sits, with no separator between them;
// user messages after the first are ignored.
std::uint64_t conversationKey(const bj::object& chat) {
    Hash hash;
    const auto* messages = chat.if_contains("messages");
    const bj::value* firstUser = nullptr;
    if (messages && messages->is_array()) {
        for (const auto& mv : messages->get_array()) {
            if (!mv.is_object()) continue;
            const auto& m = mv.get_object();
            const std::string_view role = stringOf(m.if_contains("role"));
            if (role == "system" || role == "developer") addContent(hash, m.if_contains("content"));
            else if (role == "user" && firstUser == nullptr) firstUser = m.if_contains("content");
        }
    }
    hash.end();
    addContent(hash, firstUser);
    hash.end();
    if (const auto* tools = chat.if_contains("tools"); tools && tools->is_array()) {
        for (const auto& t : tools->get_array()) {
            const auto* fn = t.is_object() ? t.get_object().if_contains("function") : nullptr;
            if (fn && fn->is_object()) hash.add(stringOf(fn->get_object().if_contains("name")));
            hash.end();
        }
    }
    return hash.value();
}

void ConversationAffinity::remember(std::uint64_t key, const Upstream& up, std::int64_t now) {
    // Key 0 has nothing to match on, and a zero capacity keeps nothing.
    if (key == 0 || capacity_ == 0) return;
    // Dropping an existing entry first moves a repeated conversation to the front with its new
    // endpoint and time, and keeps one entry per key.
    if (auto it = byKey_.find(key); it != byKey_.end()) {
        order_.erase(it->second);
        byKey_.erase(it);
    }
    // Evicts from the back, the least recently remembered entry, until one slot is free.
    while (byKey_.size() >= capacity_) {
        byKey_.erase(order_.back().key);
        order_.pop_back();
    }
    order_.push_front(Place{key, up.ModelID, up.ProviderID, now});
    // The map keeps a list iterator; std::list iterators stay valid while other entries are
    // inserted or erased.
    byKey_.emplace(key, order_.begin());
}

// Recall never moves an entry, so the list stays in the order of remember calls.
const ConversationAffinity::Place* ConversationAffinity::recall(std::uint64_t key, std::int64_t now) {
    const auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    // The limit is strict: with a limit of 3600, an entry remembered at 100 is still returned at
    // 3700 and dropped at 3701.
    if (now - it->second->at > maxAge_) {
        // Everything behind it is older still.
        while (!order_.empty() && now - order_.back().at > maxAge_) {
            byKey_.erase(order_.back().key);
            order_.pop_back();
        }
        return nullptr;
    }
    // Points into the list node and stays valid until a later remember or recall erases that
    // entry.
    return &*it->second;
}

}  // namespace ombrix::router
