/*
 * Brings an AppSettings record and its nested sections into their allowed sets and ranges,
 * replacing each value outside them with a fixed one instead of failing. normalize_settings drives
 * the pass and calls the per-section helpers. Order matters where one part reads another: the
 * voice language copies the already fixed app language, and the active engine profile is checked
 * against the already normalised external server. The text helpers trim_slash, lower_ascii, the
 * fallback-chain parser and validate_admin_path are also exported, and each is written so that a
 * second pass over its own output changes nothing.
 */
#include "settings/normalize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <unordered_set>

#include "foundation/utf8.hpp"

namespace kelno::settings {
namespace {

// Counted in code points, not bytes, by first_chars.
constexpr std::size_t kMaxPromptChars = 20000;
// Counted in bytes, both for the trimmed input and for the finished path with its added slashes.
constexpr std::size_t kMaxAdminPathBytes = 200;

using utf8::decode;
using utf8::is_white_space;
using utf8::trim;

// The first `max_chars` characters (code points) of the text.
std::string_view first_chars(std::string_view s, std::size_t max_chars) {
    // i is the byte offset of the cut; n counts code points taken so far.
    std::size_t i = 0;
    // Advancing by each decoded code point's byte size keeps the cut on a character boundary, so a
    // multi-byte letter is never split.
    for (std::size_t n = 0; i < s.size() && n < max_chars; ++n) i += decode(s, i).size;
    return s.substr(0, i);
}

template <class T>
T clamp_int(T v, T lo, T hi) {
    return std::clamp(v, lo, hi);
}

// Keeps a float inside [lo, hi]; a NaN (which JSON cannot carry, but a
// caller might) becomes the lower bound.
template <class F>
F clamp_float(F v, F lo, F hi) {
    if (std::isnan(v)) return lo;
    return std::clamp(v, lo, hi);
}

template <class T>
bool one_of(const T& v, std::initializer_list<T> allowed) {
    // A linear scan; the allowed lists here are a handful of literals.
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

void normalize_voice(VoiceSettings& v, const std::string& language) {
    v.language = language;
    // Written as a negated range test because every comparison with NaN is false, so NaN also
    // falls back to 1.0.
    if (!(v.speed >= 0.5f && v.speed <= 2.0f)) v.speed = 1.0f;  // NaN too

    auto& ss = v.speech_studio;
    ss.url = trim_slash(ss.url);
    // A default-constructed section supplies the fallback URL and model, so those defaults live
    // only in the struct.
    if (ss.url.empty()) ss.url = SpeechStudioSettings{}.url;
    ss.model = trimmed(ss.model);
    if (ss.model.empty()) ss.model = SpeechStudioSettings{}.model;
    if (ss.voice) {
        ss.voice = trimmed(*ss.voice);
        // A voice that is only blank becomes no voice at all, so blank and absent normalise to the
        // same record.
        if (ss.voice->empty()) ss.voice.reset();
    }

    auto& ph = v.phonon;
    ph.url = trim_slash(ph.url);
    if (ph.url.empty()) ph.url = PhononSettings{}.url;
    ph.model = trimmed(ph.model);
    if (ph.model.empty()) ph.model = PhononSettings{}.model;
    if (ph.voice) {
        ph.voice = trimmed(*ph.voice);
        if (ph.voice->empty()) ph.voice.reset();
    }
    // Any other language code, including letter-case variants, falls back to "en".
    if (!one_of<std::string_view>(ph.lang, {"en", "fr", "de", "es", "pt"})) ph.lang = "en";
}

void normalize_external(ExternalServer& e) {
    e.url = trim_slash(e.url);
    e.api_key = trimmed(e.api_key);
    e.model = trimmed(e.model);
    // Lower-cased after trimming, so " VLLM " becomes "vllm" and then passes the list below.
    e.engine = lower_ascii(trim(e.engine));
    // An unknown engine depends on `enabled` as it stands before the URL check below: an enabled
    // server becomes "custom", a disabled one "llama.cpp".
    if (!one_of<std::string_view>(e.engine, {"vllm", "sglang", "ollama", "custom", "lmstudio", "llama.cpp",
                                             "tabbyapi-exl3", "tabbyapi-exl2"}))
        e.engine = e.enabled ? "custom" : "llama.cpp";
    // A server without a URL is always switched off, whatever was sent.
    if (e.url.empty()) e.enabled = false;
    // Zero means unset and becomes 32768; nonzero sizes are kept as they are.
    if (e.context == 0) e.context = 32768;
}

void normalize_profiles(AppSettings& s) {
    auto& list = s.engine_profiles;
    // Profiles with a blank id or name are dropped before the rest are trimmed, so a profile of
    // only spaces never survives.
    std::erase_if(list, [](const EngineProfile& p) { return trim(p.id).empty() || trim(p.name).empty(); });
    for (auto& p : list) {
        p.id = trimmed(p.id);
        p.name = trimmed(p.name);
        p.model = trimmed(p.model);
        p.engine = lower_ascii(trim(p.engine));
        p.url = trim_slash(p.url);
        if (p.context == 0) p.context = 32768;
    }
    // The active profile is kept only while a profile with that id still has the same engine, URL
    // and model as the external server. It is compared with fields already normalised by
    // normalize_external and by the loop above; any edit to the server unselects the profile.
    if (s.active_engine_profile) {
        const auto& e = s.external;
        const bool matches = std::any_of(list.begin(), list.end(), [&](const EngineProfile& p) {
            return p.id == *s.active_engine_profile && p.engine == e.engine && p.url == e.url &&
                   p.model == e.model;
        });
        if (!matches) s.active_engine_profile.reset();
    }
}

// Sorting first is needed because std::unique only removes neighbouring duplicates; the result is
// both ordered and free of repeats.
void sort_unique(std::vector<std::string>& items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

std::string trim_slash(std::string_view s) {
    // Slashes and white space are taken off the end until neither is left,
    // so the result has no trailing "/" and no surrounding space whatever
    // their mix ("http://h/ /"), and trimming it again changes nothing. One
    // pass: the text ends with its last character that is neither (taking
    // them off one run at a time, trimming the rest each time, is quadratic
    // in a long "/ / / …" and held the command thread for minutes).
    const std::string_view t = trim(s);
    std::size_t keep = 0;
    for (std::size_t i = 0; i < t.size();) {
        const auto cp = decode(t, i);
        i += cp.size;
        if (cp.value != '/' && !is_white_space(cp.value)) keep = i;
    }
    return std::string(t.substr(0, keep));
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // UTF-8 continuation and lead bytes are all 0x80 or above, so they are never touched.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Worked example: " CUDA - cpu - cuda " splits into "cuda", "cpu", "cuda"; cuda is added once and
// cpu is set, so the text written back is "cuda-cpu". The position of "cpu" in the input is not
// kept.
FallbackChain parse_fallback_chain(std::string_view policy) {
    FallbackChain chain;
    bool any = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = policy.find('-', start);
        const std::string piece =
            lower_ascii(trim(policy.substr(start, dash == std::string_view::npos ? dash : dash - start)));
        if (piece == "cpu") {
            chain.cpu = any = true;
        } else if (piece == "cuda" || piece == "rocm" || piece == "vulkan") {
            any = true;
            if (std::find(chain.backends.begin(), chain.backends.end(), piece) == chain.backends.end()) {
                chain.backends.push_back(piece);
            }
        }
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // Also reached for an empty policy, which yields one empty piece; the result is then
    // "cuda-vulkan-cpu".
    if (!any) chain = FallbackChain{{"cuda", "vulkan"}, true};
    return chain;
}

// Backends are written in their kept order and "cpu" always goes last. parse_fallback_chain on
// this text gives the same chain back.
std::string fallback_policy_text(const FallbackChain& chain) {
    std::string out;
    for (const auto& b : chain.backends) {
        if (!out.empty()) out += '-';
        out += b;
    }
    // A chain with only the CPU gives "cpu"; an empty chain gives "".
    if (chain.cpu) out += out.empty() ? "cpu" : "-cpu";
    return out;
}

Result<std::string> validate_admin_path(std::string_view path) {
    const std::string_view t = trim(path);
    // Blank or white-space-only input is not an error and gives the default path.
    if (t.empty()) return std::string("/admin/");
    // An early bound on the trimmed input, so the character scan below never walks a huge text.
    if (t.size() > kMaxAdminPathBytes) return fail("путь к админке слишком длинный");
    const std::string not_simple = "путь к админке должен быть простым путём вроде /admin/";
    for (std::size_t i = 0; i < t.size();) {
        const auto cp = decode(t, i);
        // Rejects every byte value up to space, DEL and the C1 range 127–159, and any other code
        // point utf8 counts as white space.
        if (cp.value <= 32 || (cp.value >= 127 && cp.value <= 159) || is_white_space(cp.value)) {
            return fail(not_simple);
        }
        i += cp.size;
    }
    // Rejects a scheme, parent-directory steps, backslashes, query and fragment markers, so only
    // plain path segments remain.
    if (t.find("://") != std::string_view::npos || t.find("..") != std::string_view::npos ||
        t.find_first_of("\\?#") != std::string_view::npos) {
        return fail(not_simple);
    }
    std::string out(t);
    // Example: "admin" becomes "/admin/" and "/x/y" becomes "/x/y/"; a path already in that form
    // stays the same.
    if (!out.starts_with('/')) out.insert(out.begin(), '/');
    if (!out.ends_with('/')) out += '/';
    // The limit holds for the finished path too: otherwise a path just under
    // it would pass once and be refused when checked again.
    if (out.size() > kMaxAdminPathBytes) return fail("путь к админке слишком длинный");
    return out;
}

OcrSettings normalize_ocr(OcrSettings o) {
    // An unknown engine falls back to "auto", not "off".
    if (!one_of<std::string_view>(o.engine, {"off", "auto", "windows", "tesseract"})) {
        o.engine = "auto";
    }
    std::vector<std::string> kept;
    // Codes already kept, looked up in one step: a search through `kept`
    // made a long list of distinct codes quadratic.
    std::unordered_set<std::string_view> seen;
    // Worked example: "eng+ rus+eng+EN" keeps "eng" and "rus" (the second "eng" is a repeat and
    // "EN" is not lower case) and is written back as "eng+rus".
    std::size_t start = 0;
    for (;;) {
        // The views in `seen` point into o.languages, so the text must stay unchanged until this
        // loop has finished.
        const std::size_t plus = o.languages.find('+', start);
        const std::string_view piece = trim(
            std::string_view(o.languages).substr(start, plus == std::string::npos ? plus : plus - start));
        // A kept code has 2 or 3 ASCII letters, all lower case; anything else, including an empty
        // piece, is dropped.
        const bool code =
            (piece.size() == 2 || piece.size() == 3) &&
            std::all_of(piece.begin(), piece.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        // insert reports whether the code is new; only then is a copy appended, so first-seen
        // order is kept.
        if (code && seen.insert(piece).second) kept.emplace_back(piece);
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    if (kept.empty()) {
        o.languages = OcrSettings{}.languages;
    } else {
        // Rebuilt only after the loop, once the views in `seen` are no longer read.
        o.languages.clear();
        for (const auto& k : kept) {
            if (!o.languages.empty()) o.languages += '+';
            o.languages += k;
        }
    }
    // Each clamp keeps an in-range value and moves an out-of-range one to the nearer bound; for
    // example a dpi of 1200 becomes 600 and a dpi of 50 becomes 96.
    o.max_pages = clamp_int<std::uint32_t>(o.max_pages, 1, 200);
    o.dpi = clamp_int<std::uint32_t>(o.dpi, 96, 600);
    o.timeout_secs = clamp_int<std::uint64_t>(o.timeout_secs, 10, 600);
    return o;
}

AppSettings normalize_settings(AppSettings s) {
    // Always forced to 1, whatever version the record came with.
    s.schema_version = 1;
    if (s.language != "ru" && s.language != "en") s.language = "ru";
    if (!one_of<std::uint32_t>(s.font_size, {13, 14, 15, 16, 18})) s.font_size = 14;
    // "think" is taken as "plan"; any other unknown mode becomes "build".
    if (s.agent_mode == "think") {
        s.agent_mode = "plan";
    } else if (s.agent_mode != "plan" && s.agent_mode != "build") {
        s.agent_mode = "build";
    }
    // Trimmed again after the cut, so a cut that ends in a blank does not
    // change once more on the next pass.
    s.agent_system_prompt = trimmed(first_chars(trim(s.agent_system_prompt), kMaxPromptChars));

    auto& rag = s.rag;
    // For example a top_k of 0 becomes 1 and a chunk_size of 10000 becomes 4000.
    rag.top_k = clamp_int<std::size_t>(rag.top_k, 1, 20);
    rag.chunk_size = clamp_int<std::size_t>(rag.chunk_size, 300, 4000);
    rag.title_weight = clamp_float(rag.title_weight, 0.0, 10.0);
    rag.content_weight = clamp_float(rag.content_weight, 0.0, 10.0);
    rag.source_weight = clamp_float(rag.source_weight, 0.0, 10.0);
    rag.auto_ingest_dir = trimmed(rag.auto_ingest_dir);
    // Automatic ingestion needs a folder; an empty one switches it off.
    if (rag.auto_ingest_dir.empty()) rag.auto_ingest = false;
    if (!one_of<std::string_view>(rag.mode, {"balanced", "quality", "fast"})) rag.mode = "balanced";
    // Unknown embedding models fall back to "light", not to "bge-m3".
    if (rag.embedding_model != "bge-m3" && rag.embedding_model != "light") rag.embedding_model = "light";

    if (!one_of<std::string_view>(s.background.intensity, {"quiet", "normal", "max"})) {
        s.background.intensity = "normal";
    }
    // The round trip through the parser writes the policy back in canonical form, so "CPU-vulkan"
    // is stored as "vulkan-cpu".
    s.fallback_policy = fallback_policy_text(parse_fallback_chain(s.fallback_policy));
    s.ocr = normalize_ocr(std::move(s.ocr));
    // Any path the validator refuses, too long or not simple, is replaced by the default path, not
    // kept.
    s.whmcs.web_admin_path = validate_admin_path(s.whmcs.web_admin_path).value_or("/admin/");

    auto& md = s.model_defaults;
    md.min_context = clamp_int<std::uint32_t>(md.min_context, 512, 1048576);
    if (!one_of<std::string_view>(md.guard, {"off", "relaxed", "strict", "custom", "balanced"})) {
        md.guard = "balanced";
    }
    md.custom_limit_gb = clamp_float(md.custom_limit_gb, 1.0f, 512.0f);
    md.jit_idle_minutes = clamp_int<std::uint32_t>(md.jit_idle_minutes, 1, 1440);

    if (s.interface_mode != "pro" && s.interface_mode != "novice") s.interface_mode = "novice";
    if (!one_of<std::string_view>(s.design, {"dark", "light", "web20", "cyberpunk", "systemshock"})) {
        s.design = "dark";
    }
    // Must run after the app language is fixed, since the voice language is overwritten with it.
    normalize_voice(s.voice, s.language);

    s.whmcs.url = trim_slash(s.whmcs.url);
    // The API kind is always forced to "legacy", whatever was sent.
    s.whmcs.api = "legacy";
    s.whmcs.timeout_secs = clamp_int<std::uint32_t>(s.whmcs.timeout_secs, 5, 120);
    s.whmcs.page_size = clamp_int<std::uint32_t>(s.whmcs.page_size, 5, 100);

    // External goes first because normalize_profiles compares the active profile with the external
    // server's normalised fields.
    normalize_external(s.external);
    normalize_profiles(s);
    // Skill and tool lists are stored sorted and without repeats, so the same set always
    // serialises the same way.
    sort_unique(s.enabled_skills);
    sort_unique(s.enabled_tools);
    s.user.login = trimmed(s.user.login);
    s.user.display_name = trimmed(s.user.display_name);

    s.network.proxy = trim_slash(s.network.proxy);
    constexpr std::array<std::string_view, 4> kProxySchemes{"http://", "https://", "socks5://", "socks5h://"};
    if (!s.network.proxy.empty() &&
        std::none_of(kProxySchemes.begin(), kProxySchemes.end(),
                     [&](std::string_view p) { return s.network.proxy.starts_with(p); })) {
        s.network.proxy.clear();
    }
    s.network.hf_endpoint = trim_slash(s.network.hf_endpoint);
    // An empty or non-http(s) hub endpoint, including one with an upper-case scheme, is replaced
    // by the default endpoint.
    if (!s.network.hf_endpoint.starts_with("http://") && !s.network.hf_endpoint.starts_with("https://")) {
        s.network.hf_endpoint = std::string(kDefaultHubEndpoint);
    }
    return s;
}

}  // namespace kelno::settings
