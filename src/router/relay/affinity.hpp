// Where each conversation was last answered, so that its next turn goes to the same endpoint
// first while that endpoint stays healthy and has room: a model that changes in the middle
// of an agent's session loses its cache and answers in another manner.
//
// A conversation is known by a hash of what stays the same from turn to turn: its system
// prompt, its first user message and the names of its tools. The memory is bounded in
// entries (the oldest answer is forgotten first) and in age.
//
// Plain data, no locks: used on the I/O thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "router/relay/select.hpp"
#include "router/wire/chat.hpp"

namespace ombrix::router {

// The conversation's key; 0 when the request has nothing to know it by.
std::uint64_t conversationKey(const wire::Request& req);
// The same for an OpenAI chat body as parsed: system and developer messages, the first user
// message, and the names of the tools.
std::uint64_t conversationKey(const boost::json::object& chat);

class ConversationAffinity {
public:
    static constexpr std::size_t kEntries = 10000;
    static constexpr std::int64_t kMaxAgeSeconds = 3600;

    explicit ConversationAffinity(std::size_t entries = kEntries, std::int64_t maxAgeSeconds = kMaxAgeSeconds)
        : capacity_(entries), maxAge_(maxAgeSeconds) {}

    // The endpoint (model and provider) that answered the conversation at `now`.
    void remember(std::uint64_t key, const Upstream& up, std::int64_t now);
    // Moves the candidate that answered the conversation last to the front of `list`, when
    // it is still in the list and `usable` says it is healthy and has room; the others keep
    // their order. True when it moved (or was first already).
    template <class Usable>
    bool preferRemembered(std::uint64_t key, std::vector<Upstream>& list, std::int64_t now, Usable&& usable);

    std::size_t size() const { return byKey_.size(); }

private:
    struct Place {
        std::uint64_t key = 0;
        std::string model, provider;
        std::int64_t at = 0;
    };
    // The remembered place; an entry older than the age limit is forgotten here.
    const Place* recall(std::uint64_t key, std::int64_t now);

    std::size_t capacity_;
    std::int64_t maxAge_;
    std::list<Place> order_;  // newest answer first
    std::unordered_map<std::uint64_t, std::list<Place>::iterator> byKey_;
};

template <class Usable>
bool ConversationAffinity::preferRemembered(std::uint64_t key, std::vector<Upstream>& list, std::int64_t now,
                                            Usable&& usable) {
    if (key == 0) return false;
    const Place* place = recall(key, now);
    if (place == nullptr) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].ModelID != place->model || list[i].ProviderID != place->provider) continue;
        if (!usable(list[i])) return false;
        if (i > 0) {
            Upstream first = std::move(list[i]);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            list.insert(list.begin(), std::move(first));
        }
        return true;
    }
    return false;
}

}  // namespace ombrix::router
