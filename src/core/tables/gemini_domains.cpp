#include "core/tables.h"

namespace korvante::core {

// Google's AI products. They refuse some regions, so they ride a location where they are available.
const std::vector<std::string>& geminiDomains() {
    static const std::vector<std::string> table{
        // The Gemini assistant and its former name.
        "gemini.google.com", "gemini.google", "bard.google.com",
        "proactivebackend-pa.googleapis.com", "robinfrontend-pa.googleapis.com",
        "assistant-s3-pa.googleapis.com", "geller-pa.googleapis.com",
        // AI Studio and the generative-language API.
        "aistudio.google.com", "makersuite.google.com", "ai.dev", "ai.google.dev", "ai.google",
        "generativeai.google", "alkalimakersuite-pa.clients6.google.com",
        "webchannel-alkalimakersuite-pa.clients6.google.com", "generativelanguage.googleapis.com",
        "aiplatform.googleapis.com", "discoveryengine.googleapis.com",
        // NotebookLM.
        "notebooklm.google.com", "notebooklm.google",
        // Code assistants: Jules, Gemini Code Assist and the cloud code services.
        "jules.google.com", "jules.google", "codeassist.google", "cloudcode-pa.googleapis.com",
        "cloudaicompanion.googleapis.com", "geminicli.com", "antigravity.google", "idx.google.com", "idx.dev",
        "studio.firebase.google.com", "firebase.studio",
        // Google Labs and its tools.
        "labs.google", "labs.google.com", "aitestkitchen.withgoogle.com", "aisandbox-pa.googleapis.com",
        "stitch.withgoogle.com", "opal.withgoogle.com", "illuminate.google.com",
        // DeepMind.
        "deepmind.google", "deepmind.com", "alphafoldserver.com", "weatherlab.google",
        "imagen.research.google",
    };
    return table;
}

}  // namespace korvante::core
