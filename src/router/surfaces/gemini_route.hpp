// The model and the action that a Gemini client names in its path
// ("/v1beta/models/{model}:{action}").
#pragma once

#include <string>
#include <string_view>

namespace ombrix::router {

// The model named by the Gemini route's path parameter ("models/x:generateContent" → "x",
// "qwen/qwen3-coder:free:generateContent" → "qwen/qwen3-coder:free"). Empty when the
// parameter names none.
std::string geminiModelName(std::string_view modelAction);
// The action of that parameter ("generateContent"); empty when there is none.
std::string geminiAction(std::string_view modelAction);
// What an action asks for. No action at all is a generateContent, as it always was.
enum class GeminiAction { generate, stream, countTokens, embed, unknown };
GeminiAction geminiActionKind(std::string_view modelAction);
// True when the action asks for a streamed answer ("models/x:streamGenerateContent").
bool geminiActionStreams(std::string_view modelAction);

}  // namespace ombrix::router
