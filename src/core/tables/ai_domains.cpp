#include "core/tables.h"

namespace korvante::core {

// Other AI services that refuse some regions; they ride a location where they are available.
const std::vector<std::string>& aiDomains() {
    static const std::vector<std::string> table{
        // OpenAI: ChatGPT, Sora and their content domains.
        "openai.com", "chatgpt.com", "sora.com", "oaistatic.com", "oaiusercontent.com",
        // Anthropic.
        "anthropic.com", "claude.ai", "claude.com",
        // Microsoft and GitHub Copilot.
        "copilot.microsoft.com", "sydney.bing.com", "githubcopilot.com",
        // Perplexity.
        "perplexity.ai", "pplx.ai",
        // xAI.
        "x.ai", "grok.com",
        // Mistral, Meta AI, Poe, Character.AI, Midjourney.
        "mistral.ai", "meta.ai", "poe.com", "character.ai", "midjourney.com",
        // Cursor.
        "cursor.com", "cursor.sh", "cursorapi.com",
        // ElevenLabs, Suno, Runway, Groq.
        "elevenlabs.io", "suno.com", "suno.ai", "runwayml.com", "groq.com",
        // Content networks of Poe and Character.AI.
        "poecdn.net", "characterai.io",
    };
    return table;
}

}  // namespace korvante::core
