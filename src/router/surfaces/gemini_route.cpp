// Gemini route parameters.
#include "router/surfaces/gemini_route.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ombrix::router {
namespace {

// The model and the action of a Gemini model route's parameter. The action follows the
// last ":" when it names one; model ids may themselves hold "/" and ":".
std::pair<std::string_view, std::string_view> splitModelAction(std::string_view modelAction) {
    static constexpr std::string_view kActions[] = {"generateContent", "streamGenerateContent", "countTokens",
                                                    "embedContent", "batchEmbedContents"};
    std::string_view name = modelAction, action;
    if (auto colon = modelAction.rfind(':'); colon != std::string_view::npos) {
        const auto tail = modelAction.substr(colon + 1);
        const bool known = std::find(std::begin(kActions), std::end(kActions), tail) != std::end(kActions);
        // Without a known action, the text before the first ":" is the model (as it always was).
        name = known ? modelAction.substr(0, colon) : modelAction.substr(0, modelAction.find(':'));
        action = known ? tail : modelAction.substr(modelAction.find(':') + 1);
    }
    constexpr std::string_view kPrefix = "models/";
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    return {name, action};
}

}  // namespace

std::string geminiModelName(std::string_view modelAction) { return std::string(splitModelAction(modelAction).first); }

std::string geminiAction(std::string_view modelAction) { return std::string(splitModelAction(modelAction).second); }

GeminiAction geminiActionKind(std::string_view modelAction) {
    const std::string_view action = splitModelAction(modelAction).second;
    if (action.empty() || action == "generateContent") return GeminiAction::generate;
    if (action == "streamGenerateContent") return GeminiAction::stream;
    if (action == "countTokens") return GeminiAction::countTokens;
    if (action == "embedContent" || action == "batchEmbedContents") return GeminiAction::embed;
    return GeminiAction::unknown;
}

bool geminiActionStreams(std::string_view modelAction) { return geminiAction(modelAction) == "streamGenerateContent"; }

}  // namespace ombrix::router
