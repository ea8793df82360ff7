// A stand-in for llama.cpp's llama-server on loopback, for tests. It behaves
// like the real CPU build 10587 (3f545be) on a tiny model: the same command
// line, the same log lines on standard error, the same endpoints and answer
// shapes. Nothing ever goes to standard output except the --list-devices
// listing (and --help).
//
//   fake_llama_server -m <file.gguf> [--host H] [--port P] [any flag of that build]
//
// Command line
//   - Every flag of the build is accepted with its aliases, taking a value
//     where the build takes one (--control-vector-layer-range takes two).
//     Arguments are read in order; the first bad one ends the program with
//     exit code 1:
//       unknown flag            "error: invalid argument: X"
//       missing value           error while handling argument "X": expected value for argument
//       -ctk/-ctv bad type      error while handling argument "-ctk": Unsupported cache type: X
//       -fa / --reasoning       error while handling argument "-fa": unknown value for --flash-attn: 'X'
//       --device unknown        error while handling argument "--device": invalid device: X
//       not a number            error while handling argument "-c": stoi
//       --api-key-file missing  error while handling argument "--api-key-file": failed to open file 'F'
//     the "error while handling" forms are followed by a blank line, "usage:",
//     the flag's usage line, two blank lines and "to show complete usage, run
//     with -h".
//   - -ngl on a CPU build (no FAKE_LLAMA_DEVICES) prints the three
//     "warning: no usable GPU found ..." lines at once and goes on.
//   - --list-devices prints "Available devices:" and "  (none)", or one line
//     "  NAME: DESCRIPTION (8192 MiB, 7680 MiB free)" per scripted device, on
//     standard output and exits 0.
//   - --version prints the build to standard error, -h a flag list to standard
//     output; both exit 0.
//   - The LLAMA_ARG_* variables of the real server are not read.
//
// Start (log lines "<m.ss.mmm.uuu> <I|W|E> <text>" on standard error; -lv N
// sets the verbosity, default 3: errors 1, warnings 2, the short start of the
// default log 3, everything else, placement lines included, 4; -v all;
// --log-disable none; --no-log-prefix / --no-log-timestamps drop the level
// letter / the time):
//   1. without --api-key(-file): the CORS warning block;
//   2. the port is bound ("start: binding port ..."); a port in use ends the
//      program: "couldn't bind HTTP server socket ..." and "exiting due to HTTP
//      server error", exit 1. From here every request answers 503
//      {"error":{"message":"Loading model","type":"unavailable_error","code":503}};
//   3. "load_model: loading model '<path>'", then FAKE_LLAMA_LOAD_MS of load;
//   4. the model: the -m file must open and begin with "GGUF", else the load
//      error lines and exit 1 (no -m: the default path models/7B/ggml-model-f16.gguf);
//      -fa off with a quantized V cache: "quantized V cache requires
//      flash_attn to be enabled" ... "exiting due to model loading error", exit 1;
//      otherwise the placement lines (-lv 4): print_info: n_layer, CPU_Mapped
//      model buffer size, and on a scripted GPU "load_tensors: offloaded K/M
//      layers to GPU" (M = n_layer + 1, K = -ngl capped by M and
//      FAKE_LLAMA_GPU_LAYERS; none with --device none) and "<DEV> model
//      buffer size ="; flash attention: "enabling flash_attn since it is
//      required for quantized V cache" and "flash_attn = enabled" (auto with a
//      quantized V cache), "enabled" (-fa on), "disabled" (-fa off), "auto";
//   5. "srv  llama_server: model loaded", then "srv  llama_server: listening
//      on http://<host>:<port>".
//   SIGTERM or SIGINT at any moment: "srv    operator(): operator(): cleaning
//   up before exit..." (and the memory breakdown at -lv 4), exit 0.
//
// Endpoints (after the load; every one but /health needs "Authorization:
// Bearer <key>" when keys are set, else 401 {"error":{"message":"Invalid API
// Key","type":"authentication_error","code":401}}):
//   GET  /health                {"status":"ok"}
//   GET  /v1/models, /models    the model list (id: the -m path as given, or the first --alias)
//   GET  /props                 the server's properties
//   POST /v1/chat/completions   (also /chat/completions) messages, max_tokens
//                               (or n_predict), stream, stream_options.include_usage.
//                               The answer runs to max_tokens ("length", exact
//                               counts) unless FAKE_LLAMA_ANSWER ends first
//                               ("stop"); without either limit it runs until the
//                               slot's context is full. Streamed: the role chunk
//                               (content null), one chunk per token (a token may
//                               be "content":""), the finish chunk with
//                               finish_reason and timings, with include_usage
//                               instead the finish chunk without timings and a
//                               chunk {"choices":[],"usage":...,"timings":...},
//                               then "data: [DONE]"; each event followed by a
//                               blank line. With --embedding: 501.
//   POST /v1/embeddings         with --embedding (else 501): input text or texts,
//                               64-number unit vectors
//   POST /v1/rerank             with --reranking (else 501): query, documents,
//                               top_n; results by falling relevance_score
//   anything else               404 {"error":{"message":"File Not Found",...}}
//
// Script knobs (environment):
//   FAKE_LLAMA_LOAD_MS=N            time the model load takes (default 20)
//   FAKE_LLAMA_NEVER_LOADED=1       the load never ends: 503 forever, no "model loaded"
//   FAKE_LLAMA_ALWAYS_503=1         loads and logs as usual, yet every request answers 503
//   FAKE_LLAMA_503_AFTER=N          the first N chat requests are answered, every later one
//                                   gets that 503 (a start's readiness request counts)
//   FAKE_LLAMA_503_BODY=text        ... with this text (text/plain) as the whole body of
//                                   that 503 instead of the JSON error
//   FAKE_LLAMA_EXIT_AT=loading|loaded
//                                   exit during the load (after "loading model") or
//                                   after "listening on" ...
//   FAKE_LLAMA_EXIT_AFTER_MS=N      ... this long after that moment (without
//                                   FAKE_LLAMA_EXIT_AT: after the start)
//   FAKE_LLAMA_EXIT_CODE=C          the exit code of that exit (default 1); a negative
//                                   C ends the program with signal -C instead
//   FAKE_LLAMA_TOKENS_PER_SECOND=R  generation pace; 0 or unset: no pause at all
//   FAKE_LLAMA_FIRST_BYTE_MS=N      a chat answer's head waits this long
//   FAKE_LLAMA_ANSWER=text          the answer: words are tokens ("a b" -> "a", " b"); with
//                                   "|" in it the texts between "|" are the tokens, an
//                                   empty one being a "content":"" chunk. Unset: endless
//                                   tiny-model text
//   FAKE_LLAMA_STREAM_ERROR_AFTER=N after N token chunks a stream carries
//                                   data: {"error":{"code":500,"message":...}} and ends
//                                   without [DONE]
//   FAKE_LLAMA_ABRUPT_CLOSE_AFTER=N after N token chunks (non-streamed: half the body)
//                                   the connection is dropped mid-body
//   FAKE_LLAMA_DEVICES=NAME=DESC;...
//                                   a GPU build with these devices (e.g.
//                                   "CUDA0=NVIDIA GeForce RTX 4070;Vulkan0=Intel(R) UHD
//                                   Graphics"): listed by --list-devices, valid for
//                                   --device, the first (or the --device one) takes the layers
//   FAKE_LLAMA_GPU_LAYERS=N         at most N layers fit on that device
//   FAKE_LLAMA_N_LAYER=N            the model's layer count (default 2)
//   FAKE_LLAMA_NO_TIMINGS=1         a non-streamed answer leaves out "timings" (an older
//                                   server, or a proxy in front of it)
//   FAKE_LLAMA_NO_USAGE=1           ... and "usage"
//   FAKE_LLAMA_REQUEST_LOG=path     each request is appended as one JSON line:
//                                   {"method","path","authorization" (null when absent),"body"}

#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Set during static initialization, before main runs. Every log timestamp is the time elapsed
// since this moment, so the first lines of a run show values close to zero.
const Clock::time_point g_started = Clock::now();

// ---- The flags of the build ---------------------------------------------------

// Names (space-separated, as the help lists them) and the value the flag
// takes ("" for none).
struct FlagSpec {
    // One or more names separated by single spaces. Each one is accepted on the command line
    // through flag_index, and the last one is the key that apply branches on.
    const char* names;
    // Empty means the flag takes no value, "START END" means it takes two values, and any other
    // text means one. The text is also printed after the names in the usage line.
    const char* hint;
};

// The complete set of arguments parse_args accepts; anything not named here is refused. Flags
// without a branch in apply are still consumed together with their values, but have no other
// effect. -h, --help and --usage print this table raw.
constexpr FlagSpec kFlags[] = {
    {"-h --help --usage", ""},
    {"--version", ""},
    {"-cl --cache-list", ""},
    {"--completion-bash", ""},
    {"-t --threads", "N"},
    {"-tb --threads-batch", "N"},
    {"-C --cpu-mask", "M"},
    {"-Cr --cpu-range", "lo-hi"},
    {"--cpu-strict", "<0|1>"},
    {"--prio", "N"},
    {"--poll", "<0...100>"},
    {"-Cb --cpu-mask-batch", "M"},
    {"-Crb --cpu-range-batch", "lo-hi"},
    {"--cpu-strict-batch", "<0|1>"},
    {"--prio-batch", "N"},
    {"--poll-batch", "<0|1>"},
    {"-c --ctx-size", "N"},
    {"-n --predict --n-predict", "N"},
    {"-b --batch-size", "N"},
    {"-ub --ubatch-size", "N"},
    {"--keep", "N"},
    {"--swa-full", ""},
    {"-fa --flash-attn", "[on|off|auto]"},
    {"--perf --no-perf", ""},
    {"-e --escape --no-escape", ""},
    {"--rope-scaling", "{none,linear,yarn}"},
    {"--rope-scale", "N"},
    {"--rope-freq-base", "N"},
    {"--rope-freq-scale", "N"},
    {"--yarn-orig-ctx", "N"},
    {"--yarn-ext-factor", "N"},
    {"--yarn-attn-factor", "N"},
    {"--yarn-beta-slow", "N"},
    {"--yarn-beta-fast", "N"},
    {"-kvo --kv-offload -nkvo --no-kv-offload", ""},
    {"--repack -nr --no-repack", ""},
    {"--no-host", ""},
    {"-ctk --cache-type-k", "TYPE"},
    {"-ctv --cache-type-v", "TYPE"},
    {"-dt --defrag-thold", "N"},
    {"--mlock", ""},
    {"--mmap --no-mmap", ""},
    {"-dio --direct-io -ndio --no-direct-io", ""},
    {"-lm --load-mode", "MODE"},
    {"--numa", "TYPE"},
    {"-dev --device", "<dev1,dev2,..>"},
    {"--list-devices", ""},
    {"-ot --override-tensor", "<tensor name pattern>=<buffer type>,..."},
    {"-cmoe --cpu-moe", ""},
    {"-ncmoe --n-cpu-moe", "N"},
    {"-ngl --gpu-layers --n-gpu-layers", "N"},
    {"-sm --split-mode", "{none,layer,row,tensor}"},
    {"-ts --tensor-split", "N0,N1,N2,..."},
    {"-mg --main-gpu", "INDEX"},
    {"-fit --fit", "[on|off]"},
    {"-fitt --fit-target", "MiB0,MiB1,MiB2,..."},
    {"-fitc --fit-ctx", "N"},
    {"--check-tensors", ""},
    {"--override-kv", "KEY=TYPE:VALUE,..."},
    {"--op-offload --no-op-offload", ""},
    {"--lora", "FNAME"},
    {"--lora-scaled", "FNAME:SCALE,..."},
    {"--control-vector", "FNAME"},
    {"--control-vector-scaled", "FNAME:SCALE,..."},
    {"--control-vector-layer-range", "START END"},
    {"-m --model", "FNAME"},
    {"-mu --model-url", "MODEL_URL"},
    {"-dr --docker-repo", "[<repo>/]<model>[:quant]"},
    {"-hf -hfr --hf-repo", "<user>/<model>[:quant]"},
    {"-hff --hf-file", "FILE"},
    {"-hft --hf-token", "TOKEN"},
    {"--log-disable", ""},
    {"--log-file", "FNAME"},
    {"--log-colors", "[on|off|auto]"},
    {"-v --verbose --log-verbose", ""},
    {"--offline", ""},
    {"-lv --verbosity --log-verbosity", "N"},
    {"--log-prefix --no-log-prefix", ""},
    {"--log-timestamps --no-log-timestamps", ""},
    {"--spec-draft-type-k -ctkd --cache-type-k-draft", "TYPE"},
    {"--spec-draft-type-v -ctvd --cache-type-v-draft", "TYPE"},
    {"--samplers", "SAMPLERS"},
    {"-s --seed", "SEED"},
    {"--sampler-seq --sampling-seq", "SEQUENCE"},
    {"--ignore-eos", ""},
    {"--temp --temperature", "N"},
    {"--top-k", "N"},
    {"--top-p", "N"},
    {"--min-p", "N"},
    {"--top-nsigma --top-n-sigma", "N"},
    {"--xtc-probability", "N"},
    {"--xtc-threshold", "N"},
    {"--typical --typical-p", "N"},
    {"--repeat-last-n", "N"},
    {"--repeat-penalty", "N"},
    {"--presence-penalty", "N"},
    {"--frequency-penalty", "N"},
    {"--dry-multiplier", "N"},
    {"--dry-base", "N"},
    {"--dry-allowed-length", "N"},
    {"--dry-penalty-last-n", "N"},
    {"--dry-sequence-breaker", "STRING"},
    {"--adaptive-target", "N"},
    {"--adaptive-decay", "N"},
    {"--dynatemp-range", "N"},
    {"--dynatemp-exp", "N"},
    {"--mirostat", "N"},
    {"--mirostat-lr", "N"},
    {"--mirostat-ent", "N"},
    {"-l --logit-bias", "TOKEN_ID(+/-)BIAS"},
    {"--grammar", "GRAMMAR"},
    {"--grammar-file", "FNAME"},
    {"-j --json-schema", "SCHEMA"},
    {"-jf --json-schema-file", "FILE"},
    {"-bs --backend-sampling", ""},
    {"--spec-draft-hf -hfd -hfrd --hf-repo-draft", "<user>/<model>[:quant]"},
    {"--spec-draft-threads -td --threads-draft", "N"},
    {"--spec-draft-threads-batch -tbd --threads-batch-draft", "N"},
    {"--spec-draft-cpu-mask -Cd --cpu-mask-draft", "M"},
    {"--spec-draft-cpu-range -Crd --cpu-range-draft", "lo-hi"},
    {"--spec-draft-cpu-strict --cpu-strict-draft", "<0|1>"},
    {"--spec-draft-prio --prio-draft", "N"},
    {"--spec-draft-poll --poll-draft", "<0|1>"},
    {"--spec-draft-cpu-mask-batch -Cbd --cpu-mask-batch-draft", "M"},
    {"--spec-draft-cpu-strict-batch --cpu-strict-batch-draft", "<0|1>"},
    {"--spec-draft-prio-batch --prio-batch-draft", "N"},
    {"--spec-draft-poll-batch --poll-batch-draft", "<0|1>"},
    {"--spec-draft-override-tensor -otd --override-tensor-draft", "<tensor name pattern>=<buffer type>,..."},
    {"--spec-draft-cpu-moe -cmoed --cpu-moe-draft", ""},
    {"--spec-draft-n-cpu-moe --spec-draft-ncmoe -ncmoed --n-cpu-moe-draft", "N"},
    {"--spec-draft-n-max", "N"},
    {"--spec-draft-n-min", "N"},
    {"--spec-draft-p-split --draft-p-split", "P"},
    {"--spec-draft-p-min --draft-p-min", "P"},
    {"--spec-draft-backend-sampling --no-spec-draft-backend-sampling", ""},
    {"--spec-draft-device -devd --device-draft", "<dev1,dev2,..>"},
    {"--spec-draft-ngl -ngld --gpu-layers-draft --n-gpu-layers-draft", "N"},
    {"--spec-draft-model -md --model-draft", "FNAME"},
    {"--spec-type",
     "none,draft-simple,draft-eagle3,draft-mtp,draft-dflash,draft-dspark,ngram-simple,ngram-map-k,ngram-map-"
     "k4v,ngram-mod,ngram-cache"},
    {"--spec-ngram-mod-n-min", "N"},
    {"--spec-ngram-mod-n-max", "N"},
    {"--spec-ngram-mod-n-match", "N"},
    {"--spec-ngram-simple-size-n", "N"},
    {"--spec-ngram-simple-size-m", "N"},
    {"--spec-ngram-simple-min-hits", "N"},
    {"--spec-ngram-map-k-size-n", "N"},
    {"--spec-ngram-map-k-size-m", "N"},
    {"--spec-ngram-map-k-min-hits", "N"},
    {"--spec-ngram-map-k4v-size-n", "N"},
    {"--spec-ngram-map-k4v-size-m", "N"},
    {"--spec-ngram-map-k4v-min-hits", "N"},
    {"--draft --draft-n --draft-max", "N"},
    {"--draft-min --draft-n-min", "N"},
    {"--spec-ngram-size-n", "N"},
    {"--spec-ngram-size-m", "N"},
    {"--spec-ngram-min-hits", "N"},
    {"-lcs --lookup-cache-static", "FNAME"},
    {"-lcd --lookup-cache-dynamic", "FNAME"},
    {"-ctxcp --ctx-checkpoints --swa-checkpoints", "N"},
    {"-cms --checkpoint-min-step", "N"},
    {"-cram --cache-ram", "N"},
    {"-kvu --kv-unified -no-kvu --no-kv-unified", ""},
    {"--cache-idle-slots --no-cache-idle-slots", ""},
    {"--context-shift --no-context-shift", ""},
    {"-r --reverse-prompt", "PROMPT"},
    {"-sp --special", ""},
    {"--warmup --no-warmup", ""},
    {"--spm-infill", ""},
    {"--pooling", "{none,mean,cls,last,rank}"},
    {"-np --parallel", "N"},
    {"-cb --cont-batching -nocb --no-cont-batching", ""},
    {"-mm --mmproj", "FILE"},
    {"-mmu --mmproj-url", "URL"},
    {"--mmproj-auto --no-mmproj --no-mmproj-auto", ""},
    {"--mmproj-offload --no-mmproj-offload", ""},
    {"-mmdev --mmproj-device", "DEVICE"},
    {"--image-min-tokens", "N"},
    {"--image-max-tokens", "N"},
    {"--mtmd-batch-max-tokens", "N"},
    {"-a --alias", "STRING"},
    {"--tags", "STRING"},
    {"--embd-normalize", "N"},
    {"--host", "HOST"},
    {"--port", "PORT"},
    {"--reuse-port", ""},
    {"--path", "PATH"},
    {"--cors-origins", "ORIGINS"},
    {"--cors-methods", "METHODS"},
    {"--cors-headers", "HEADERS"},
    {"--cors-credentials --no-cors-credentials", ""},
    {"--api-prefix", "PREFIX"},
    {"--ui-config --webui-config", "JSON"},
    {"--ui-config-file --webui-config-file", "PATH"},
    {"--ui-mcp-proxy --webui-mcp-proxy --no-ui-mcp-proxy --no-webui-mcp-proxy", ""},
    {"--tools", "TOOL1,TOOL2,..."},
    {"--tools-runtime", "OPTION"},
    {"--mcp-servers-config", "PATH"},
    {"--mcp-servers-json", "JSON"},
    {"-ag --agent -no-ag --no-agent", ""},
    {"--ui --webui --no-ui --no-webui", ""},
    {"--embedding --embeddings", ""},
    {"--rerank --reranking", ""},
    {"--api-key", "KEY"},
    {"--api-key-file", "FNAME"},
    {"--ssl-key-file", "FNAME"},
    {"--ssl-cert-file", "FNAME"},
    {"--chat-template-kwargs", "STRING"},
    {"-to --timeout", "N"},
    {"--sse-ping-interval", "N"},
    {"--threads-http", "N"},
    {"--cache-prompt --no-cache-prompt", ""},
    {"--cache-reuse", "N"},
    {"--metrics", ""},
    {"--props", ""},
    {"--slots --no-slots", ""},
    {"--slot-save-path", "PATH"},
    {"--media-path", "PATH"},
    {"--models-dir", "PATH"},
    {"--models-preset", "PATH"},
    {"--models-max", "N"},
    {"--models-autoload --no-models-autoload", ""},
    {"--jinja --no-jinja", ""},
    {"--reasoning-format", "FORMAT"},
    {"-rea --reasoning", "[on|off|auto]"},
    {"--reasoning-effort", "LEVEL"},
    {"--reasoning-budget", "N"},
    {"--reasoning-budget-message", "MESSAGE"},
    {"--reasoning-preserve --no-reasoning-preserve", ""},
    {"--chat-template", "JINJA_TEMPLATE"},
    {"--chat-template-file", "JINJA_TEMPLATE_FILE"},
    {"--skip-chat-parsing --no-skip-chat-parsing", ""},
    {"--prefill-assistant --no-prefill-assistant", ""},
    {"-sps --slot-prompt-similarity", "SIMILARITY"},
    {"--lora-init-without-apply", ""},
    {"--sleep-idle-seconds", "SECONDS"},
    {"--log-prompts-dir", "PATH"},
    {"--embd-gemma-default", ""},
    {"--fim-qwen-1.5b-default", ""},
    {"--fim-qwen-3b-default", ""},
    {"--fim-qwen-7b-default", ""},
    {"--fim-qwen-7b-spec", ""},
    {"--fim-qwen-14b-spec", ""},
    {"--fim-qwen-30b-default", ""},
    {"--gpt-oss-20b-default", ""},
    {"--gpt-oss-120b-default", ""},
    {"--vision-gemma-4b-default", ""},
    {"--vision-gemma-12b-default", ""},
    {"--spec-default", ""},
};

// Parsed form of one FlagSpec. Instances live in a static vector inside flag_index and are
// referred to by pointer after that.
struct Flag {
    std::vector<std::string> names;
    std::string hint;
    // How many following argv entries parse_args takes for this flag: 0, 1 or 2.
    int values = 0;

    // The flag's first line in the help: "-ctk,  --cache-type-k TYPE".
    std::string usage() const {
        // Joins the names with ", " and appends the hint after the last name.
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            out += names[i];
            // The last name gets no trailing comma or space, so the hint follows it after exactly
            // one space.
            if (i + 1 == names.size()) break;
            out += ",";
            // A short first name is padded to the column of the long ones.
            if (i == 0 && names[0][1] != '-') out.resize(std::max<std::size_t>(out.size(), 6), ' ');
            out += " ";
        }
        if (!hint.empty()) out += " " + hint;
        return out;
    }
};

// Builds one Flag per spec, in table order.
std::vector<Flag> make_flags() {
    std::vector<Flag> flags;
    for (const auto& spec : kFlags) {
        Flag flag;
        const std::string names = spec.names;
        // Splits on single spaces. The loop runs while at ≤ size, so the last name, which has no
        // space after it, is taken when find returns npos and end is clamped to the size. "-c
        // --ctx-size" gives "-c" and "--ctx-size".
        for (std::size_t at = 0; at <= names.size();) {
            const auto end = std::min(names.find(' ', at), names.size());
            flag.names.push_back(names.substr(at, end - at));
            at = end + 1;
        }
        flag.hint = spec.hint;
        // Only --control-vector-layer-range has the hint "START END", so it is the one flag that
        // consumes two arguments.
        flag.values = flag.hint.empty() ? 0 : (flag.hint == "START END" ? 2 : 1);
        flags.push_back(std::move(flag));
    }
    return flags;
}

// Every name and alias, to its flag.
const std::map<std::string, const Flag*>& flag_index() {
    // Function-local statics are built once, on the first call, and C++ makes that initialization
    // thread-safe. The index points into this vector, which never changes afterwards, so those
    // pointers stay valid for the whole run.
    static const std::vector<Flag> flags = make_flags();
    static const std::map<std::string, const Flag*> index = [] {
        std::map<std::string, const Flag*> out;
        for (const auto& flag : flags)
            for (const auto& name : flag.names) out[name] = &flag;
        return out;
    }();
    return index;
}

// ---- Script knobs -----------------------------------------------------------------

std::optional<std::string> env_text(const char* name) {
    // Returns nullopt for an unset variable and a string (possibly empty) for a set one. Knobs
    // that take text use value_or or test the optional directly.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// An unset or empty variable gives the fallback. Otherwise atoll reads the leading digits: "250ms"
// gives 250, and text with no leading number gives 0, which turns a boolean knob off.
long long env_number(const char* name, long long fallback) {
    const auto text = env_text(name);
    if (!text || text->empty()) return fallback;
    return std::atoll(text->c_str());
}

// One scripted device. Its name is what --device accepts and what the load and memory lines print;
// the description follows it in parentheses.
struct Device {
    std::string name, description;
};

// Each knob is read from the environment once, when script() first builds this object; later
// changes to the environment are not seen. A default of -1 means "off" for the counters and delays
// compared against it.
struct Script {
    long long load_ms = env_number("FAKE_LLAMA_LOAD_MS", 20);
    bool never_loaded = env_number("FAKE_LLAMA_NEVER_LOADED", 0) != 0;
    bool always_503 = env_number("FAKE_LLAMA_ALWAYS_503", 0) != 0;
    // -1 disables the refusal. 0 refuses every chat request once loaded, and 2 answers the first
    // two and refuses the rest.
    long long refuse_after = env_number("FAKE_LLAMA_503_AFTER", -1);
    std::optional<std::string> body_503 = env_text("FAKE_LLAMA_503_BODY");
    std::string exit_at = env_text("FAKE_LLAMA_EXIT_AT").value_or("");
    // With FAKE_LLAMA_EXIT_AT unset, -1 means no timed exit. With it set, main clamps -1 to 0, so
    // the exit follows that moment at once.
    long long exit_after_ms = env_number("FAKE_LLAMA_EXIT_AFTER_MS", -1);
    long long exit_code = env_number("FAKE_LLAMA_EXIT_CODE", 1);
    // Read through env_number, so only the whole part counts: "2.5" gives 2 tokens per second, and
    // "0.5" gives 0, which means no pacing.
    double tokens_per_second = static_cast<double>(env_number("FAKE_LLAMA_TOKENS_PER_SECOND", 0));
    long long first_byte_ms = env_number("FAKE_LLAMA_FIRST_BYTE_MS", 0);
    std::optional<std::string> answer = env_text("FAKE_LLAMA_ANSWER");
    long long stream_error_after = env_number("FAKE_LLAMA_STREAM_ERROR_AFTER", -1);
    long long abrupt_close_after = env_number("FAKE_LLAMA_ABRUPT_CLOSE_AFTER", -1);
    // A default member initializer may call parse_devices even though it is declared further down,
    // because these initializers are compiled in the complete class.
    std::vector<Device> devices = parse_devices(env_text("FAKE_LLAMA_DEVICES").value_or(""));
    // -1 means no cap; otherwise make_setup limits the offloaded layers to this count.
    long long gpu_layers = env_number("FAKE_LLAMA_GPU_LAYERS", -1);
    // Repeating layers only. The layer total used for offloading is one more, because the output
    // layer counts too.
    int n_layer = static_cast<int>(env_number("FAKE_LLAMA_N_LAYER", 2));
    std::string request_log = env_text("FAKE_LLAMA_REQUEST_LOG").value_or("");
    bool no_timings = env_number("FAKE_LLAMA_NO_TIMINGS", 0) != 0;
    bool no_usage = env_number("FAKE_LLAMA_NO_USAGE", 0) != 0;

    // Splits on ';' and keeps items with a '=' after at least one character.
    // "A=first;;B;=x;C=third" gives devices A and C, in that order.
    static std::vector<Device> parse_devices(const std::string& text) {
        std::vector<Device> out;
        for (std::size_t at = 0; at < text.size();) {
            const auto end = std::min(text.find(';', at), text.size());
            const auto item = text.substr(at, end - at);
            if (const auto eq = item.find('='); eq != std::string::npos && eq > 0)
                out.push_back({item.substr(0, eq), item.substr(eq + 1)});
            // Steps past the ';'. The loop stops at the text's size, so a trailing ';' adds
            // nothing.
            at = end + 1;
        }
        return out;
    }
};

// The first call can come from apply (for --device, -ngl or --list-devices) while arguments are
// parsed, before any other thread exists.
const Script& script() {
    static const Script s;
    return s;
}

// std::_Exit ends the process at once, without destructors or atexit handlers, so the detached
// server and timer threads are not stopped first. A negative code is taken as a signal number to
// die by.
[[noreturn]] void exit_now(long long code) {
    if (code < 0) {
        // The main thread blocks SIGTERM and SIGINT before any thread starts, so every thread
        // inherits that mask. Restoring the default action and unblocking everything in this
        // thread makes raise end the process by the signal itself. Without this,
        // FAKE_LLAMA_EXIT_CODE=-15 would leave SIGTERM pending or hand it to wait_for_signals,
        // which exits 0.
        signal(static_cast<int>(-code), SIG_DFL);
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        raise(static_cast<int>(-code));
    }
    // Reached for a code of zero or more, or when the raised signal did not end the process.
    std::_Exit(static_cast<int>(code));
}

// ---- Log -----------------------------------------------------------------------------

struct LogSettings {
    // The level a line needs: errors 1, warnings 2, info 3, trace 4. -lv sets this value and -v
    // raises it above every level.
    int verbosity = 3;
    // Silences every line, whatever the verbosity.
    bool disabled = false;
    bool prefix = true;
    bool timestamps = true;
};

// Written only by apply during parse_args, before other threads start, and only read afterwards,
// which is why it has no lock.
LogSettings g_log;
// Serializes writes, so lines from concurrent request threads and the main thread never
// interleave.
std::mutex g_log_mu;

// One line on standard error as the server's logger writes it. `needed` is
// the verbosity from which the line shows.
void log_line(char level, int needed, const std::string& text) {
    // --log-disable wins over everything. Otherwise a trace line (needs 4) is dropped at the
    // default verbosity 3 and shown with -lv 4 or -v.
    if (g_log.disabled || needed > g_log.verbosity) return;
    std::string line;
    if (g_log.timestamps) {
        const long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - g_started).count();
        char stamp[48];
        std::snprintf(stamp, sizeof stamp, "%lld.%02lld.%03lld.%03lld ", us / 60000000, us / 1000000 % 60,
                      us / 1000 % 1000, us % 1000);
        line += stamp;
    }
    if (g_log.prefix) {
        line += level;
        line += ' ';
    }
    line += text;
    line += '\n';
    // The whole line is built before locking, so only the single fwrite is serialized.
    std::lock_guard lock(g_log_mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// info and trace both print 'I' but need verbosity 3 and 4; warn needs 2 and error 1.
void info(const std::string& text) { log_line('I', 3, text); }
void trace(const std::string& text) { log_line('I', 4, text); }
void warn(const std::string& text) { log_line('W', 2, text); }
void error(const std::string& text) { log_line('E', 1, text); }

// printf-style formatting into a fixed 1024-byte buffer, so at most 1023 characters are kept.
// Arguments must match the specifiers, such as c_str() for strings.
std::string format(const char* fmt, auto... args) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// ---- Options -------------------------------------------------------------------------

struct Options {
    // Used when neither -m nor its aliases is given. check_model then fails on it unless such a
    // file exists relative to the working directory.
    std::string model = "models/7B/ggml-model-f16.gguf";
    std::string host = "127.0.0.1";
    int port = 8080;
    // nullopt (no -ngl, or "auto"/"all") makes make_setup offload every layer.
    std::optional<int> gpu_layers;  // none: auto/all
    // 0 is replaced by 32768 in make_setup.
    int ctx = 0;
    // -1 means unlimited. A chat request without its own limit falls back to this value.
    int n_predict = -1;
    int threads = -1;
    int threads_batch = -1;
    int batch = 2048;
    int ubatch = 512;
    // -1 (no -np) means four slots that share one unified cache. Any positive value splits the
    // context instead.
    int parallel = -1;
    std::string cache_k = "f16", cache_v = "f16";
    std::string flash_attn = "auto";
    // Names as given, possibly including "none". Each --device replaces the list.
    std::vector<std::string> devices;  // as given to --device
    // Empty means no authentication and the CORS warning at start.
    std::vector<std::string> api_keys;
    std::vector<std::string> aliases;
    bool embedding = false;
    bool reranking = false;
};

// Thrown by apply or to_int and caught in parse_args, which prints the message with the flag's
// usage line.
struct ArgError {
    std::string message;
};

// The only values -ctk and -ctv accept; cache_bytes_per_value has an entry for each of them.
const std::vector<std::string> kCacheTypes = {"f32",  "f16",    "bf16", "q8_0", "q4_0",
                                              "q4_1", "iq4_nl", "q5_0", "q5_1"};

// A number read as the build reads it (std::stoi, whose failure says "stoi").
int to_int(const std::string& value) {
    // stoi parses a leading integer, so "12abc" gives 12. "abc" or a value beyond int throws, and
    // either failure becomes the message "stoi".
    try {
        return std::stoi(value);
    } catch (const std::exception&) {
        throw ArgError{"stoi"};
    }
}

// Keeps empty fields: "a,,b" gives three items, and "" gives one empty item.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= text.size();) {
        const auto end = std::min(text.find(sep, at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Strips spaces, tabs and line ends from both ends; text made only of these gives "".
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Lists the FAKE_LLAMA_DEVICES entries with fixed memory figures, on standard output, which
// otherwise stays empty.
void print_devices() {
    std::printf("Available devices:\n");
    if (script().devices.empty()) std::printf("  (none)\n");
    for (const auto& d : script().devices)
        std::printf("  %s: %s (8192 MiB, 7680 MiB free)\n", d.name.c_str(), d.description.c_str());
    std::fflush(stdout);
}

// Applies one flag; throws ArgError for a value the build refuses. Flags
// that only print something end the program here, as in the build.
void apply(Options& o, const Flag& flag, const std::string& name, const std::vector<std::string>& v) {
    // The last name is the key, so -ngl, --gpu-layers and --n-gpu-layers all reach
    // "--n-gpu-layers", and "--embedding" reaches "--embeddings".
    const std::string& key = flag.names.back();
    // Returns the value if it is allowed, else throws with the long name, which is also given for
    // -fa. "-fa maybe" gives "unknown value for --flash-attn: 'maybe'".
    const auto one_of = [&](std::initializer_list<const char*> allowed, const char* long_name) {
        for (const char* a : allowed)
            if (v[0] == a) return v[0];
        throw ArgError{format("unknown value for %s: '%s'", long_name, v[0].c_str())};
    };
    // These flags end the program during parsing, so later arguments are never checked: "--version
    // --bogus" exits 0.
    if (key == "--usage") {
        // Prints the table raw, one spec per line with its hint.
        for (const auto& spec : kFlags) std::printf("%s %s\n", spec.names, spec.hint);
        std::exit(0);
    } else if (key == "--version") {
        std::fprintf(stderr, "version: 10587 (3f545be)\nbuilt with GNU 12.2.0 for Linux x86_64\n");
        std::exit(0);
    } else if (key == "--list-devices") {
        print_devices();
        std::exit(0);
    } else if (key == "--cache-list" || key == "--completion-bash") {
        std::exit(0);
    } else if (key == "--model") {
        o.model = v[0];
    } else if (key == "--host") {
        o.host = v[0];
    } else if (key == "--port") {
        // 0 asks main to bind any free port. A negative port makes main report that it cannot
        // bind.
        o.port = to_int(v[0]);
    } else if (key == "--n-gpu-layers") {
        // "auto" and "all" clear the value, so make_setup offloads every layer.
        if (v[0] == "auto" || v[0] == "all")
            o.gpu_layers.reset();
        else
            o.gpu_layers = to_int(v[0]);
        // Printed at each -ngl when no devices are scripted, straight to standard error without
        // the log format, so it appears even with --log-disable. The value is still stored, but
        // make_setup has no device to use it on.
        if (script().devices.empty()) {
            std::fprintf(stderr,
                         "warning: no usable GPU found, --gpu-layers option will be ignored\n"
                         "warning: one possible reason is that llama.cpp was compiled without GPU support\n"
                         "warning: consult docs/build.md for compilation instructions\n");
        }
    } else if (key == "--ctx-size") {
        o.ctx = to_int(v[0]);
    } else if (key == "--n-predict") {
        o.n_predict = to_int(v[0]);
    } else if (key == "--threads") {
        o.threads = to_int(v[0]);
    } else if (key == "--threads-batch") {
        o.threads_batch = to_int(v[0]);
    } else if (key == "--batch-size") {
        o.batch = to_int(v[0]);
    } else if (key == "--ubatch-size") {
        o.ubatch = to_int(v[0]);
    } else if (key == "--parallel") {
        o.parallel = to_int(v[0]);
    } else if (key == "--n-cpu-moe") {
        // The value is only checked to be a number.
        to_int(v[0]);
    } else if (key == "--cache-type-k" || key == "--cache-type-v") {
        if (std::find(kCacheTypes.begin(), kCacheTypes.end(), v[0]) == kCacheTypes.end())
            throw ArgError{"Unsupported cache type: " + v[0]};
        (key == "--cache-type-k" ? o.cache_k : o.cache_v) = v[0];
    } else if (key == "--flash-attn") {
        o.flash_attn = one_of({"on", "off", "auto"}, "--flash-attn");
    } else if (key == "--reasoning") {
        // Checked only; the value is not stored.
        one_of({"on", "off", "auto"}, "--reasoning");
    } else if (key == "--device") {
        // Every comma-separated item must be "none" or a scripted name. "A," fails on its empty
        // second item with "invalid device: ".
        o.devices.clear();
        for (const auto& d : split(v[0], ',')) {
            const bool known = d == "none" || std::any_of(script().devices.begin(), script().devices.end(),
                                                          [&](const Device& x) { return x.name == d; });
            if (!known) throw ArgError{"invalid device: " + d};
            o.devices.push_back(d);
        }
    } else if (key == "--api-key") {
        // Keys add up across repeated flags and key files; empty items are dropped, so "k1,,k2"
        // gives two keys.
        for (const auto& k : split(v[0], ','))
            if (!k.empty()) o.api_keys.push_back(k);
    } else if (key == "--api-key-file") {
        // One key per line, trimmed; blank lines and lines starting with '#' are skipped.
        std::ifstream in(v[0]);
        if (!in) throw ArgError{"failed to open file '" + v[0] + "'"};
        for (std::string line; std::getline(in, line);) {
            line = trim(line);
            if (!line.empty() && line[0] != '#') o.api_keys.push_back(line);
        }
    } else if (key == "--alias") {
        // Replaces any earlier aliases. The first one becomes the model id.
        o.aliases = split(v[0], ',');
    } else if (key == "--embeddings") {
        o.embedding = true;
    } else if (key == "--reranking") {
        o.reranking = true;
    } else if (key == "--log-verbosity") {
        g_log.verbosity = to_int(v[0]);
    } else if (key == "--log-verbose") {
        // 1 << 30 is above every level a line can need, so nothing is filtered by verbosity.
        g_log.verbosity = 1 << 30;
    } else if (key == "--log-disable") {
        g_log.disabled = true;
    } else if (key == "--no-log-prefix") {
        // Both spellings share this key: "--log-prefix" turns the prefix on and "--no-log-prefix"
        // turns it off, and the last one given wins.
        g_log.prefix = name != "--no-log-prefix";
    } else if (key == "--no-log-timestamps") {
        g_log.timestamps = name != "--no-log-timestamps";
    }
}

// Reads the command line like the build: in order, the first bad argument
// ends the program with exit code 1.
Options parse_args(int argc, char** argv) {
    // Arguments are handled strictly left to right, so side effects of earlier flags (g_log,
    // warnings, exits) happen before later ones are checked.
    Options o;
    const auto& index = flag_index();
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const auto it = index.find(name);
        // An unknown argument gets a one-line error with no usage block.
        if (it == index.end()) {
            std::fprintf(stderr, "error: invalid argument: %s\n", name.c_str());
            std::exit(1);
        }
        const Flag& flag = *it->second;
        try {
            std::vector<std::string> values;
            // Values are taken from the next argv entries whatever they look like: "-c -m x" makes
            // "-m" the value of -c, which then fails with "stoi".
            for (int k = 0; k < flag.values; ++k) {
                if (i + 1 >= argc) throw ArgError{"expected value for argument"};
                values.push_back(argv[++i]);
            }
            apply(o, flag, name, values);
        } catch (const ArgError& e) {
            // Prints the message, a blank line, "usage:", the flag's usage line, two blank lines
            // and the hint to run with -h.
            std::fprintf(
                stderr,
                "error while handling argument \"%s\": %s\n\nusage:\n%s\n\n\nto show complete usage, "
                "run with -h\n",
                name.c_str(), e.message.c_str(), flag.usage().c_str());
            std::exit(1);
        }
    }
    return o;
}

// ---- The model and the start --------------------------------------------------------

struct Setup {
    Options o;
    // Placeholders that make_setup overwrites.
    int n_threads = 0, n_threads_batch = 0, n_parallel = 4, n_ctx = 32768, n_ctx_slot = 32768;
    bool kv_unified = true;
    // Points into script().devices, a static object, so the pointer stays valid.
    const Device* device = nullptr;  // where layers go; none on a CPU build or with --device none
    int layers_total = 0, layers_offloaded = 0;
    // Set by main after check_model and zero until then; the load lines and /v1/models read it.
    double file_mib = 0;
    std::string model_id;  // the -m path as given, or the first alias
};

// True for every accepted type except f32, f16 and bf16.
bool quantized(const std::string& type) { return type != "f32" && type != "f16" && type != "bf16"; }

// Bytes per cached value. Block types store 32 values in the listed bytes: q8_0 uses 34 bytes per
// 32 values, about 1.06 each.
double cache_bytes_per_value(const std::string& type) {
    static const std::map<std::string, double> sizes = {
        {"f32", 4},          {"f16", 2},          {"bf16", 2},           {"q8_0", 34.0 / 32},
        {"q4_0", 18.0 / 32}, {"q4_1", 20.0 / 32}, {"iq4_nl", 18.0 / 32}, {"q5_0", 22.0 / 32},
        {"q5_1", 24.0 / 32}};
    // at throws for an unknown type, but apply lets only kCacheTypes through, and each of them is
    // listed here.
    return sizes.at(type);
}

Setup make_setup(const Options& o) {
    Setup s;
    s.o = o;
    // hardware_concurrency may return 0, so it is clamped to 1.
    const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    s.n_threads = o.threads > 0 ? o.threads : hw;
    s.n_threads_batch = o.threads_batch > 0 ? o.threads_batch : s.n_threads;
    // The cache is unified only without -np. "-c 8192 -np 2" gives two slots of 4096. Without -np
    // there are four slots, each seeing all 32768.
    s.kv_unified = o.parallel <= 0;
    s.n_parallel = o.parallel > 0 ? o.parallel : 4;
    s.n_ctx = o.ctx > 0 ? o.ctx : 32768;
    s.n_ctx_slot = s.kv_unified ? s.n_ctx : s.n_ctx / s.n_parallel;
    const auto& devices = script().devices;
    // "none" anywhere in the --device list means no device, even on a build with scripted devices.
    const bool none = std::find(o.devices.begin(), o.devices.end(), "none") != o.devices.end();
    if (!none && !devices.empty()) {
        s.device = &devices.front();
        // The first scripted device by default. With --device, its first name picks: devices "A;B"
        // and "--device B,A" choose B.
        for (const auto& d : devices)
            if (!o.devices.empty() && d.name == o.devices.front()) s.device = &d;
    }
    // With the default n_layer of 2 there are 3 layers to place.
    s.layers_total = script().n_layer + 1;
    if (s.device != nullptr) {
        // No -ngl, "auto", "all" or a negative -ngl mean every layer. "-ngl 99" with 3 layers
        // gives 3, and FAKE_LLAMA_GPU_LAYERS=1 then lowers it to 1.
        int wanted = o.gpu_layers.value_or(s.layers_total);
        if (wanted < 0) wanted = s.layers_total;
        s.layers_offloaded = std::min(wanted, s.layers_total);
        if (script().gpu_layers >= 0)
            s.layers_offloaded = std::min<int>(s.layers_offloaded, static_cast<int>(script().gpu_layers));
    }
    // Shown in /v1/models, /props and each answer's "model" when the request names none.
    s.model_id = o.aliases.empty() ? o.model : o.aliases.front();
    return s;
}

// Logs the specific cause, then the chain of loader failure lines and the cleanup line, and exits
// 1. Memory lines are never printed because the model did not load.
[[noreturn]] void fail_model_load(const std::string& path, const std::string& first) {
    error(first);
    error("llama_model_load: error loading model: llama_model_loader: failed to load model from " + path);
    error("llama_model_load_from_file_impl: failed to load model");
    error("cmn  common_init_: failed to load model '" + path + "'");
    error("srv    load_model: failed to load model, '" + path + "'");
    info("srv    operator(): operator(): cleaning up before exit...");
    error("srv  llama_server: exiting due to model loading error");
    exit_now(1);
}

struct GgufHead {
    std::uint32_t version = 0;
    std::uint64_t tensors = 0, kvs = 0;
    // Size of the whole file. It drives the "file size" and buffer-size lines and meta.size in
    // /v1/models.
    std::uintmax_t size = 0;
};

// The file must open and begin with "GGUF", as the build's loader demands.
GgufHead check_model(const std::string& path) {
    // On failure the message carries strerror, such as "No such file or directory", and the
    // program exits.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_model_load(path, "gguf_init_from_file: failed to open GGUF file '" + path + "' (" +
                                  std::strerror(errno) + ")");
    }
    // Zeroed, so a short file leaves the later fields 0: a file holding just "GGUF" reports
    // version 0, 0 tensors and 0 keys.
    unsigned char head[24] = {};
    const ssize_t n = ::read(fd, head, sizeof head);
    GgufHead out;
    out.size = static_cast<std::uintmax_t>(::lseek(fd, 0, SEEK_END));
    ::close(fd);
    // Fewer than 4 bytes or a different start fails. The magic shown covers the bytes read, with
    // non-printable ones as '?', so an empty file shows ''.
    if (n < 4 || std::memcmp(head, "GGUF", 4) != 0) {
        std::string magic;
        for (int i = 0; i < 4 && i < n; ++i)
            magic += (head[i] >= 0x20 && head[i] < 0x7f) ? char(head[i]) : '?';
        fail_model_load(
            path, "gguf_init_from_file_impl: invalid magic characters: '" + magic + "', expected 'GGUF'");
    }
    // Fixed offsets 4, 8 and 16, copied in host byte order; they only feed log lines.
    std::memcpy(&out.version, head + 4, 4);
    std::memcpy(&out.tensors, head + 8, 8);
    std::memcpy(&out.kvs, head + 16, 8);
    return out;
}

// Physical memory in MiB, truncated, used for both the total and the "free" figure in the log.
std::string total_ram_mib() {
    const long long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return std::to_string(pages * page / 1048576);
}

// Fixed figures at trace level. The device row appears only when a device takes layers.
void log_memory_breakdown(const Setup& s) {
    trace(
        "common_memory_breakdown_print: | memory breakdown [MiB] | total   free    self   model   context   "
        "compute    unaccounted |");
    if (s.device != nullptr) {
        trace(format(
            "common_memory_breakdown_print: |   - %s (%s) |  8192 =  7680 + (  49 =     7 +       8 +   "
            "   33) +         463 |",
            s.device->name.c_str(), s.device->description.c_str()));
    }
    trace(
        "common_memory_breakdown_print: |   - Host               |                   49 =     7 +       8 +  "
        "    "
        "33                |");
}

// The breakdown only follows a finished load; a signal during the load prints just the cleanup
// line.
void log_cleanup(const Setup& s, bool loaded) {
    info("srv    operator(): operator(): cleaning up before exit...");
    if (loaded) log_memory_breakdown(s);
}

// The lines of a start up to the bound port.
void log_start(const Setup& s) {
    const auto& o = s.o;
    trace(
        "cmn  common_param: common_params_print_info: build 10587 (3f545be) with GNU 12.2.0 for Linux "
        "x86_64");
    info(format(
        "cmn  common_param: common_params_print_info: verbosity = %d (adjust with the `-lv N` CLI arg)",
        g_log.verbosity));
    trace("cmn  common_param: device_info:");
    for (const auto& d : script().devices)
        trace(format("cmn  common_param:   - %-8s: %s (8192 MiB, 7680 MiB free)", d.name.c_str(),
                     d.description.c_str()));
    const auto ram = total_ram_mib();
    trace("cmn  common_param:   - CPU     : x86-64 CPU (" + ram + " MiB, " + ram + " MiB free)");
    trace(format(
        "cmn  common_param: system_info: n_threads = %d (n_threads_batch = %d) / %u | CPU : SSE3 = 1 | "
        "SSSE3 = 1 | AVX = 1 | AVX2 = 1 | F16C = 1 | FMA = 1 | BMI2 = 1 | LLAMAFILE = 1 | OPENMP = 1 | "
        "REPACK = 1 | ",
        s.n_threads, s.n_threads_batch, std::max(1u, std::thread::hardware_concurrency())));
    // Printed only for the automatic case, with no -np.
    if (s.kv_unified)
        trace("srv  llama_server: n_parallel is set to auto, using n_parallel = 4 and kv_unified = true");
    trace(format("srv          init: using %u threads for HTTP server",
                 std::max(1u, std::thread::hardware_concurrency())));
    // The CORS warning appears whenever neither --api-key nor --api-key-file gave a key. It is at
    // warning level, so it shows at the default verbosity.
    if (o.api_keys.empty()) {
        warn("srv  llama_server: -----------------");
        warn("srv  llama_server: CORS is set to allow all origins ('*') and no API key is set");
        warn("srv  llama_server: this can be a security risk (cross-origin attacks)");
        warn("srv  llama_server: more info: https://github.com/ggml-org/llama.cpp/pull/25655");
        warn("srv  llama_server: -----------------");
    }
    trace("srv         start: binding port with default address family");
}

// The lines of the load, from the model's metadata to the idle slots. Ends
// the program where the build's load fails.
void log_load(const Setup& s, const GgufHead& gguf) {
    const auto& o = s.o;
    const auto& path = o.model;
    // -fa off with a quantized V cache cannot start; the load fails after the tensor lines below.
    const bool fa_conflict = o.flash_attn == "off" && quantized(o.cache_v);
    trace("srv    load_model: local path '" + path + "'");
    trace("cmn  common_init_: fitting params to device memory ...");
    trace(
        "cmn  common_init_: (for bugs during this step try to reproduce them with -fit off, or provide "
        "--verbose "
        "logs if the bug only occurs with -fit on)");
    trace("common_params_fit_impl: getting device memory data for initial parameters:");
    // The fit error is logged here, yet the load goes on and ends at the context error further
    // down.
    if (fa_conflict) {
        error(
            "common_fit_params: encountered an error while trying to fit params to free device memory: "
            "failed to "
            "create llama_context from model");
    } else {
        log_memory_breakdown(s);
        trace("common_params_fit_impl: projected to use 49 MiB of host memory vs. " + total_ram_mib() +
              " MiB of total host memory");
        trace("common_params_fit_impl: will leave enough >= 1024 MiB of system memory, no changes needed");
        trace("common_fit_params: successfully fit params to free device memory");
        trace("common_fit_params: fitting params to free memory took 0.07 seconds");
    }
    if (s.device != nullptr)
        trace(format("llama_model_load_from_file_impl: using device %s (%s) - 7680 MiB free",
                     s.device->name.c_str(), s.device->description.c_str()));
    trace(format(
        "llama_model_loader: loaded meta data with %llu key-value pairs and %llu tensors from %s (version "
        "GGUF V%u (latest))",
        static_cast<unsigned long long>(gguf.kvs), static_cast<unsigned long long>(gguf.tensors),
        path.c_str(), gguf.version));
    trace(
        "llama_model_loader: Dumping metadata keys/values. Note: KV overrides do not apply in this output.");
    trace(
        "llama_model_loader: - kv   0:                       general.architecture str              = llama");
    trace(format(
        "llama_model_loader: - kv   1:                          llama.block_count u32              = %d",
        script().n_layer));
    trace(
        "llama_model_loader: - kv   2:                       llama.context_length u32              = 32768");
    trace("llama_model_loader: - type  f32:    5 tensors");
    trace("llama_model_loader: - type  f16:   16 tensors");
    trace(format("print_info: file format = GGUF V%u (latest)", gguf.version));
    trace("print_info: file type   = F16");
    trace(format("print_info: file size   = %.2f MiB (16.00 BPW) ", s.file_mib));
    trace("load: special tokens cache size = 5");
    trace("print_info: arch                  = llama");
    trace("print_info: n_ctx_train           = 32768");
    trace("print_info: n_embd                = 64");
    trace(format("print_info: n_layer               = %d", script().n_layer));
    trace("print_info: n_head                = 2");
    trace("print_info: n_head_kv             = 2");
    trace("print_info: n_ff                  = 128");
    trace("print_info: model type            = ?B");
    trace("print_info: model params          = 4.18 M");
    trace("print_info: vocab type            = SPM");
    trace("print_info: n_vocab               = 32002");
    trace("print_info: max token length      = 48");
    trace("load_tensors: loading model tensors, this can take a while... (load_mode = mmap)");
    // Starts as the whole file on the host. Offloading moves a share of it to the device line.
    double host_mib = s.file_mib;
    if (s.device != nullptr) {
        // The output layer is not counted as repeating: 3 of 3 layers with n_layer 2 prints 2
        // repeating layers plus the output-layer line.
        const int repeating = std::min(s.layers_offloaded, script().n_layer);
        trace(format("load_tensors: offloading %d repeating layers to GPU", repeating));
        if (s.layers_offloaded == s.layers_total) trace("load_tensors: offloading output layer to GPU");
        trace(format("load_tensors: offloaded %d/%d layers to GPU", s.layers_offloaded, s.layers_total));
        // Split by layer share: with 1 of 3 layers offloaded, a third of file_mib is printed for
        // the device and two thirds for CPU_Mapped.
        const double on_device = s.file_mib * s.layers_offloaded / s.layers_total;
        host_mib = s.file_mib - on_device;
        trace(format("load_tensors: %12s model buffer size = %8.2f MiB", s.device->name.c_str(), on_device));
    }
    trace(format("load_tensors: %12s model buffer size = %8.2f MiB", "CPU_Mapped", host_mib));
    trace("cmn  common_init_: added </s> logit bias = -inf");
    trace("cmn  common_init_: added <|im_end|> logit bias = -inf");
    // Exits 1 before g_loaded is set, so clients only ever see the 503 of a loading model.
    if (fa_conflict) {
        error("llama_init_from_model: quantized V cache requires flash_attn to be enabled");
        error("cmn  common_init_: failed to create context with model '" + path + "'");
        error("cmn  common_init_: failed to create context with model '" + path + "'");
        error("srv    load_model: failed to create_context with model '" + path + "'");
        info("srv    operator(): operator(): cleaning up before exit...");
        error("srv  llama_server: exiting due to model loading error");
        exit_now(1);
    }
    std::string fa = o.flash_attn == "on" ? "enabled" : o.flash_attn == "off" ? "disabled" : "auto";
    // auto with a quantized V cache switches flash attention on, as the build does.
    if (o.flash_attn == "auto" && quantized(o.cache_v)) {
        trace("llama_init_from_model: enabling flash_attn since it is required for quantized V cache");
        fa = "enabled";
    }
    trace("llama_context: constructing llama_context");
    trace(format("llama_context: n_seq_max             = %d", s.n_parallel));
    trace(format("llama_context: n_ctx                 = %d", s.n_ctx));
    trace(format("llama_context: n_ctx_seq             = %d", s.n_ctx_slot));
    trace(format("llama_context: n_batch               = %d", o.batch));
    trace(format("llama_context: n_ubatch              = %d", o.ubatch));
    trace("llama_context: causal_attn           = 1");
    trace("llama_context: flash_attn            = " + fa);
    trace(format("llama_context: kv_unified            = %s", s.kv_unified ? "true" : "false"));
    trace("llama_context: freq_base             = 10000.0");
    trace("llama_context: freq_scale            = 1");
    trace(format("llama_context: %10s  output buffer size = %8.2f MiB", "CPU", 0.49));
    // The full context, times the layers, times 64 values, times the bytes per value. With 32768,
    // 2 layers and f16: 32768·2·64·2 bytes = 8 MiB each for K and V.
    const double k_mib = double(s.n_ctx) * script().n_layer * 64 * cache_bytes_per_value(o.cache_k) / 1048576;
    const double v_mib = double(s.n_ctx) * script().n_layer * 64 * cache_bytes_per_value(o.cache_v) / 1048576;
    // Named after the device when at least one layer is offloaded, otherwise CPU.
    trace(format("llama_kv_cache: %10s KV buffer size = %8.2f MiB",
                 s.device != nullptr && s.layers_offloaded > 0 ? s.device->name.c_str() : "CPU",
                 k_mib + v_mib));
    trace(
        format("llama_kv_cache: size = %7.2f MiB (%6d cells, %3d layers, %2d/%d seqs), K (%s): %7.2f MiB, V "
               "(%s): %7.2f MiB",
               k_mib + v_mib, s.n_ctx, script().n_layer, s.n_parallel, s.kv_unified ? 1 : s.n_parallel,
               o.cache_k.c_str(), k_mib, o.cache_v.c_str(), v_mib));
    trace("sched_reserve: reserving ...");
    trace(format("sched_reserve: %10s compute buffer size = %8.2f MiB", "CPU", 33.01));
    trace("sched_reserve: graph nodes  = 68");
    // 2 splits with layers on a device, 1 without.
    trace(format("sched_reserve: graph splits = %d", s.device != nullptr && s.layers_offloaded > 0 ? 2 : 1));
    info(format("cmn          init: llama threadpool init, n_threads = %d", s.n_threads));
    trace(
        "cmn  common_init_: warming up the model with an empty run - please wait ... (--no-warmup to "
        "disable)");
    // Info level, so this line shows at the default verbosity, unlike the slot lines after it.
    info(format("srv    load_model: initializing, n_slots = %d, n_ctx_slot = %d, kv_unified = '%s'",
                s.n_parallel, s.n_ctx_slot, s.kv_unified ? "true" : "false"));
    for (int i = 0; i < s.n_parallel; ++i)
        trace(format("slot   load_model: id %2d | task -1 | new slot, n_ctx = %d", i, s.n_ctx_slot));
    trace("srv    load_model: prompt cache is enabled, size limit: 8192 MiB");
    trace("srv    load_model: use `--cache-ram 0` to disable the prompt cache");
    trace("srv          init: idle slots will be saved to prompt cache and cleared upon starting a new task");
    trace(
        "srv          init: init: chat template, example_format: '<|im_start|>system\nYou are a helpful "
        "assistant<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\nHi "
        "there<|im_end|>\n<|im_start|>user\nHow are you?<|im_end|>\n<|im_start|>assistant\n'");
    trace("srv          init: init: chat template, thinking = 0");
}

// ---- Requests -----------------------------------------------------------------------

std::atomic<bool> g_loaded{false};
// Increases by one per chat completion, from 0. It numbers log lines and picks the slot.
std::atomic<int> g_task{0};
// Keeps concurrent requests from writing into the log file at the same time.
std::mutex g_request_log_mu;

void record_request(const httplib::Request& req) {
    if (script().request_log.empty()) return;
    Json line;
    line["method"] = req.method;
    line["path"] = req.path;
    // null when the header is absent, which is distinct from an empty header value.
    line["authorization"] =
        req.has_header("Authorization") ? Json(req.get_header_value("Authorization")) : Json(nullptr);
    line["body"] = req.body;
    // Invalid UTF-8 in a body is replaced rather than making dump throw inside a handler.
    const auto text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(g_request_log_mu);
    // Opened anew for each request, in append mode, so a test can read, truncate or remove the
    // file between requests.
    const int fd = ::open(script().request_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // If the file cannot be opened, the request is still answered; it is just not logged.
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Compact output; invalid UTF-8 is replaced instead of throwing.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gives the error body {"error":{"message","type","code"}} and sets the same code as the HTTP
// status.
void send_error(httplib::Response& res, int code, const std::string& message, const std::string& type) {
    Json body;
    body["error"]["message"] = message;
    body["error"]["type"] = type;
    body["error"]["code"] = code;
    res.status = code;
    res.set_content(dump(body), "application/json; charset=utf-8");
}

// Counts chat requests only, and only while FAKE_LLAMA_503_AFTER is set.
std::atomic<long long> g_chat_requests{0};

// Whether a loaded model answers `req` with 503 (FAKE_LLAMA_ALWAYS_503,
// FAKE_LLAMA_503_AFTER).
bool refusing(const httplib::Request& req) {
    // FAKE_LLAMA_ALWAYS_503 refuses every path, /health included.
    if (script().always_503) return true;
    if (script().refuse_after < 0 || req.path.find("chat/completions") == std::string::npos) return false;
    // Counts before comparing. With refuse_after 2, requests 0 and 1 are answered and request 2
    // onward gets 503. Refused requests still raise the counter.
    return g_chat_requests.fetch_add(1) >= script().refuse_after;
}

// The 503 of a model that is loading (or of FAKE_LLAMA_ALWAYS_503).
void send_unavailable(httplib::Response& res) {
    // The plain-text body applies only once loaded. During the load the JSON "Loading model" error
    // is sent whatever FAKE_LLAMA_503_BODY holds.
    if (g_loaded && script().body_503) {
        res.status = 503;
        res.set_content(*script().body_503, "text/plain; charset=utf-8");
        return;
    }
    send_error(res, 503, "Loading model", "unavailable_error");
}

std::string random_id() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded from random_device, so concurrent requests share no state.
    thread_local std::mt19937 rng(std::random_device{}());
    std::string out = "chatcmpl-";
    // 32 characters drawn from the 62 letters and digits, after the "chatcmpl-" prefix.
    for (int i = 0; i < 32; ++i) out += kChars[rng() % (sizeof kChars - 1)];
    return out;
}

// Text of a message's content: a string, or the text parts of a list.
std::string content_text(const Json& content) {
    // Any other type, or list parts that are not text, contribute nothing.
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
        for (const auto& part : content)
            if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
                part["text"].is_string())
                out += part["text"].get<std::string>();
    return out;
}

// One token per started group of 4 bytes: "hello" gives 2 and "" gives 0.
int count_tokens(const std::string& text) { return static_cast<int>((text.size() + 3) / 4); }

// The tokens of the scripted answer: words with their leading space, or the
// texts between "|" when the text has one.
std::vector<std::string> answer_tokens(const std::string& text) {
    // With a '|' present, split on it: "a||b" gives "a", "" and "b", and the empty one becomes a
    // "content":"" chunk.
    if (text.find('|') != std::string::npos) return split(text, '|');
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        // A space ends the word so far, unless that word is only one space. "a b" gives "a" and "
        // b"; "a  b" gives "a" and "  b", keeping the run of spaces with the next word.
        if (c == ' ' && !word.empty() && word != " ") {
            out.push_back(word);
            word.clear();
        }
        word += c;
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

// Tokens of the endless tiny-model text; an empty one stands where the model
// produced the first bytes of a character that only the next token completes.
const std::string& endless_token(std::size_t i) {
    static const std::vector<std::string> kTokens = {
        " requested", " males",   " Publications", " cort", "Italia", " defeated", " doesnt",
        "(.",         " hang",    " fot",          "",      "能",     "riminal",   "公",
        " atte",      "resource", "itemize",       " Emer", "？",     "indent"};
    // Repeats every 20 tokens. Index 10, 30, 50 and so on is the empty token.
    return kTokens[i % kTokens.size()];
}

// Shaped like the server's "timings" object; cache_n is always 0.
struct Timings {
    int prompt_n = 0, predicted_n = 0;
    double prompt_ms = 0, predicted_ms = 0;

    Json to_json() const {
        Json t;
        t["cache_n"] = 0;
        t["prompt_n"] = prompt_n;
        t["prompt_ms"] = prompt_ms;
        // Each rate is 0 when its divisor is 0. prompt_n 9 over 3 ms gives 0.333 ms per token and
        // 3000 per second.
        t["prompt_per_token_ms"] = prompt_n > 0 ? prompt_ms / prompt_n : 0.0;
        t["prompt_per_second"] = prompt_ms > 0 ? 1000.0 * prompt_n / prompt_ms : 0.0;
        t["predicted_n"] = predicted_n;
        t["predicted_ms"] = predicted_ms;
        t["predicted_per_token_ms"] = predicted_n > 0 ? predicted_ms / predicted_n : 0.0;
        t["predicted_per_second"] = predicted_ms > 0 ? 1000.0 * predicted_n / predicted_ms : 0.0;
        return t;
    }
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// One chat completion as the slot runs it: what is said, how long it is and
// how it ends.
struct Generation {
    // A fresh id per completion, shared by every chunk of one stream.
    std::string id = random_id();
    std::string model;
    std::time_t created = std::time(nullptr);
    std::vector<std::string> scripted;
    // True without FAKE_LLAMA_ANSWER; tokens then come from endless_token.
    bool endless = true;
    // Tokens actually produced, after the answer length, the request limit and the slot's room.
    int count = 0;
    // "stop" only when a scripted answer ends inside every limit.
    std::string finish = "length";
    int prompt_n = 0;
    // Numbers for log lines only; slot is derived from task.
    int slot = 0, task = 0;
    // requested is taken when the Generation is built, after the body is parsed and any first-byte
    // wait. first_token and done are set while the answer is produced.
    Clock::time_point requested = Clock::now(), first_token, done;
    // Seconds per token; 0 means no pacing.
    double period_s = 0;

    // A scripted index stays in range because count never exceeds scripted.size().
    const std::string& token(int i) const {
        return endless ? endless_token(static_cast<std::size_t>(i)) : scripted[static_cast<std::size_t>(i)];
    }
    // Waits until token i is due at the scripted pace.
    void pace(int i) const {
        if (period_s <= 0) return;
        // Sleeps until an absolute due time, so delays do not accumulate. At 10 tokens per second,
        // token 3 is due 0.3 s after first_token, and token 0 never waits.
        std::this_thread::sleep_until(first_token + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(period_s * i)));
    }
    // prompt_ms runs from requested to first_token, and predicted_ms from first_token to done.
    Timings timings() const {
        Timings t;
        t.prompt_n = prompt_n;
        t.prompt_ms = ms_between(requested, first_token);
        t.predicted_n = count;
        t.predicted_ms = ms_between(first_token, done);
        return t;
    }
    Json usage() const {
        Json u;
        u["completion_tokens"] = count;
        u["prompt_tokens"] = prompt_n;
        u["total_tokens"] = count + prompt_n;
        u["prompt_tokens_details"]["cached_tokens"] = 0;
        return u;
    }
    // Fields every streamed chunk carries, around the given choices.
    Json chunk(Json choices) const {
        Json c;
        c["choices"] = std::move(choices);
        c["created"] = created;
        c["id"] = id;
        c["model"] = model;
        c["system_fingerprint"] = "b10587-3f545be";
        c["object"] = "chat.completion.chunk";
        return c;
    }
    // finish_reason is null on every chunk but the last.
    static Json choice(Json finish_reason, Json delta) {
        Json c;
        c["finish_reason"] = std::move(finish_reason);
        c["index"] = 0;
        c["delta"] = std::move(delta);
        return c;
    }
};

// Info lines at the start of a task; the slot is the one chosen in chat_completion.
void log_slot_start(const Generation& g) {
    info(format("slot get_availabl: id %2d | task -1 | selected slot by LRU, t_last = -1", g.slot));
    info(format("slot launch_slot_: id %2d | task %d | processing task, is_child = 0", g.slot, g.task));
}

// Prints the timing lines at the end of a task, once count tokens are produced.
void log_slot_end(const Generation& g) {
    const auto t = g.timings();
    const auto per = [](double ms, int n) { return n > 0 ? ms / n : 0.0; };
    const auto rate = [](double ms, int n) { return ms > 0 ? 1000.0 * n / ms : 0.0; };
    info(format(
        "slot print_timing: id %2d | task %d | prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per "
        "token, %8.2f tokens per second)",
        g.slot, g.task, t.prompt_ms, t.prompt_n, per(t.prompt_ms, t.prompt_n),
        rate(t.prompt_ms, t.prompt_n)));
    info(format(
        "slot print_timing: id %2d | task %d |        eval time = %10.2f ms / %5d tokens (%8.2f ms per "
        "token, %8.2f tokens per second)",
        g.slot, g.task, t.predicted_ms, t.predicted_n, per(t.predicted_ms, t.predicted_n),
        rate(t.predicted_ms, t.predicted_n)));
    info(format("slot print_timing: id %2d | task %d |       total time = %10.2f ms / %5d tokens", g.slot,
                g.task, t.prompt_ms + t.predicted_ms, t.prompt_n + t.predicted_n));
    // One fewer than the predicted tokens, and never below 0.
    info(format("slot print_timing: id %2d | task %d |    graphs reused = %10d", g.slot, g.task,
                std::max(0, t.predicted_n - 1)));
    info(format("slot      release: id %2d | task %d | stop processing: n_tokens = %d, truncated = 0", g.slot,
                g.task, t.prompt_n + t.predicted_n));
    trace("srv  update_slots: all slots are idle");
}

// Parsed without exceptions: malformed JSON is discarded, and a valid non-object is refused the
// same way. Both answer 400 and return nullopt.
std::optional<Json> read_body(const httplib::Request& req, httplib::Response& res) {
    auto body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        send_error(res, 400, "Failed to parse JSON body", "invalid_request_error");
        return std::nullopt;
    }
    return body;
}

// The first of the names holding an integer wins. {"max_tokens":"5","n_predict":7} gives 7, and a
// float such as 5.0 is ignored.
std::optional<long long> number_member(const Json& body, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (body.contains(name) && body[name].is_number_integer()) return body[name].get<long long>();
    return std::nullopt;
}

class FakeServer {
public:
    // Holds the Setup that every route reads, and answers the HTTP endpoints after the load.
    explicit FakeServer(Setup setup) : s_(std::move(setup)) {}

    // main writes the bound port and file_mib through this reference after routes are registered.
    // The handlers read s_ through this object, so they see those values.
    Setup& setup() { return s_; }

    // Registers every endpoint once, before the server starts listening.
    void routes(httplib::Server& server) {
        // open=true: no API key is needed, but it still answers 503 during the load.
        server.Get("/health", guarded(true, [](const httplib::Request&, httplib::Response& res) {
                       res.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
                   }));
        // One handler serves both paths.
        const auto models = guarded(false, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(dump(model_list()), "application/json; charset=utf-8");
        });
        server.Get("/v1/models", models);
        server.Get("/models", models);
        server.Get("/props", guarded(false, [this](const httplib::Request&, httplib::Response& res) {
                       res.set_content(dump(props()), "application/json; charset=utf-8");
                   }));
        const auto chat = guarded(false, [this](const httplib::Request& req, httplib::Response& res) {
            chat_completion(req, res);
        });
        server.Post("/v1/chat/completions", chat);
        server.Post("/chat/completions", chat);
        server.Post("/v1/embeddings",
                    guarded(false, [this](const httplib::Request& req, httplib::Response& res) {
                        embeddings(req, res);
                    }));
        server.Post("/v1/rerank", guarded(false, [this](const httplib::Request& req, httplib::Response& res) {
                        rerank(req, res);
                    }));
        // Runs for error statuses as well. Answers that a handler already filled have a body and
        // are left alone, so only an unmatched path (404, empty body) goes further.
        server.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (res.status != 404 || !res.body.empty()) return;
            record_request(req);
            // Unknown paths follow the load state too: 503 while loading or with
            // FAKE_LLAMA_ALWAYS_503, the JSON 404 afterwards. They never count toward
            // FAKE_LLAMA_503_AFTER.
            if (!g_loaded || script().always_503)
                send_unavailable(res);
            else
                send_error(res, 404, "File Not Found", "not_found_error");
        });
        // Added to every response, error responses included.
        server.set_default_headers({{"Server", "llama.cpp"}});
    }

private:
    // Records the request, then answers 503 while the model loads and 401
    // without a valid key (`open`: no key needed) before `handler` runs.
    httplib::Server::Handler guarded(bool open, httplib::Server::Handler handler) {
        // The request is logged first, so refused and unauthorized requests appear in
        // FAKE_LLAMA_REQUEST_LOG too.
        return [this, open, handler](const httplib::Request& req, httplib::Response& res) {
            record_request(req);
            // 503 is checked before the key, so a request without a key during the load gets 503,
            // not 401.
            if (!g_loaded || refusing(req)) return send_unavailable(res);
            if (!open && !authorized(req))
                return send_error(res, 401, "Invalid API Key", "authentication_error");
            handler(req, res);
        };
    }

    // With no keys set, every request passes.
    bool authorized(const httplib::Request& req) const {
        if (s_.o.api_keys.empty()) return true;
        const auto header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        // The header must start exactly with "Bearer ", and the rest must equal one key exactly.
        if (header.rfind(prefix, 0) != 0) return false;
        const auto key = header.substr(prefix.size());
        return std::find(s_.o.api_keys.begin(), s_.o.api_keys.end(), key) != s_.o.api_keys.end();
    }

    // One model, in both the "models" list and the OpenAI-style "data" list.
    Json model_list() const {
        Json entry;
        entry["name"] = s_.model_id;
        entry["model"] = s_.model_id;
        entry["modified_at"] = "";
        entry["size"] = "";
        entry["digest"] = "";
        entry["type"] = "model";
        entry["description"] = "";
        entry["tags"] = Json::array({""});
        entry["capabilities"] = Json::array({"completion"});
        entry["parameters"] = "";
        entry["details"] = Json::parse(
            R"({"parent_model":"","format":"gguf","family":"","families":[""],"parameter_size":"","quantization_level":""})");
        Json data;
        data["id"] = s_.model_id;
        // The configured aliases, or the model id alone.
        data["aliases"] = s_.o.aliases.empty() ? Json::array({s_.model_id}) : Json(s_.o.aliases);
        data["tags"] = Json::array();
        data["object"] = "model";
        data["created"] = std::time(nullptr);
        data["owned_by"] = "llamacpp";
        data["meta"]["vocab_type"] = true;
        data["meta"]["n_vocab"] = 32002;
        data["meta"]["n_ctx"] = s_.n_ctx;
        data["meta"]["n_ctx_train"] = 32768;
        data["meta"]["n_embd"] = 64;
        data["meta"]["n_params"] = 4178496;
        // Back to bytes from file_mib, truncated, so it matches the file's size.
        data["meta"]["size"] = static_cast<std::uint64_t>(s_.file_mib * 1048576);
        data["meta"]["ftype"] = "F16";
        Json out;
        out["models"] = Json::array({entry});
        out["object"] = "list";
        out["data"] = Json::array({data});
        return out;
    }

    // Fixed defaults, plus the values the command line changed.
    Json props() const {
        Json out;
        out["default_generation_settings"]["params"] =
            Json::parse(R"({"seed":4294967295,"temperature":0.800000011920929,
            "top_k":40,"top_p":0.949999988079071,"min_p":0.05000000074505806,"max_tokens":-1,"n_predict":-1,
            "n_keep":0,"stream":false,"chat_format":"Content-only","reasoning_format":"none",
            "samplers":["penalties","dry","top_n_sigma","top_k","typ_p","top_p","min_p","xtc","temperature"]})");
        // Shows -n, or -1 when it is not given.
        out["default_generation_settings"]["params"]["n_predict"] = s_.o.n_predict;
        // The per-slot context, not the total.
        out["default_generation_settings"]["n_ctx"] = s_.n_ctx_slot;
        out["total_slots"] = s_.n_parallel;
        out["model_alias"] = s_.model_id;
        out["model_ftype"] = "F16";
        out["model_path"] = s_.o.model;
        out["modalities"] = Json::parse(R"({"vision":false,"video":false,"audio":false})");
        out["endpoint_slots"] = true;
        out["endpoint_props"] = false;
        out["endpoint_metrics"] = false;
        out["chat_template"] =
            "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + "
            "'<|im_end|>' + '\\n' }}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' "
            "}}{% "
            "endif %}";
        out["bos_token"] = "<s>";
        out["eos_token"] = "</s>";
        out["build_info"] = "b10587-3f545be";
        out["is_sleeping"] = false;
        return out;
    }

    // Checks run in this order: embedding mode (501), body, messages (400), first-byte wait, then
    // the answer. A refused or unauthorized request never gets here.
    void chat_completion(const httplib::Request& req, httplib::Response& res) {
        if (s_.o.embedding)
            return send_error(res, 501,
                              "This server does not support completions. Start it without `--embeddings`",
                              "not_supported_error");
        const auto body = read_body(req, res);
        if (!body) return;
        if (!body->contains("messages") || !(*body)["messages"].is_array())
            return send_error(res, 400, "'messages' is required", "invalid_request_error");
        // Delays the whole answer, status line included, since nothing has been sent yet.
        if (script().first_byte_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(script().first_byte_ms));

        // Shared, because the stream provider runs after this handler returns and must keep the
        // Generation alive.
        auto g = std::make_shared<Generation>();
        g->model = body->contains("model") && (*body)["model"].is_string()
                       ? (*body)["model"].get<std::string>()
                       : s_.model_id;
        // 3 tokens, plus 4 per message, plus its text. One message "hello" gives 3 + 4 + 2 = 9.
        g->prompt_n = 3;
        for (const auto& m : (*body)["messages"])
            if (m.is_object()) g->prompt_n += 4 + count_tokens(content_text(m.value("content", Json())));
        // What the slot's context leaves after the prompt; 0 if the prompt fills it.
        const int room = std::max(0, s_.n_ctx_slot - g->prompt_n);
        // A request limit of -1 or none falls back to -n, and -n -1 means unlimited.
        long long limit =
            number_member(*body, {"max_tokens", "max_completion_tokens", "n_predict"}).value_or(-1);
        if (limit < 0) limit = s_.o.n_predict;
        if (script().answer) {
            g->scripted = answer_tokens(*script().answer);
            g->endless = false;
            g->count = static_cast<int>(g->scripted.size());
            g->finish = "stop";
            // A limit equal to the answer's length still counts as "length": 5 tokens with
            // max_tokens 5 ends "length", max_tokens 10 ends "stop", and max_tokens 3 cuts to 3.
            if (limit >= 0 && limit <= g->count) {
                g->count = static_cast<int>(limit);
                g->finish = "length";
            }
        } else {
            // Endless text always stops at a limit or at the slot's room, so it always ends with
            // "length".
            g->count = limit >= 0 ? static_cast<int>(std::min<long long>(limit, room)) : room;
        }
        // Even a scripted answer is cut to the room left after the prompt.
        if (g->count > room) {
            g->count = room;
            g->finish = "length";
        }
        g->task = g_task++;
        // Slots are handed out downward: with 4 slots, tasks 0, 1, 2, 3, 4 use slots 3, 2, 1, 0,
        // 3.
        g->slot = s_.n_parallel - 1 - g->task % s_.n_parallel;
        // Only a positive pace sets a period. FAKE_LLAMA_TOKENS_PER_SECOND=4 gives 0.25 s per
        // token.
        if (script().tokens_per_second > 0) g->period_s = 1.0 / script().tokens_per_second;
        log_slot_start(*g);

        // A missing or false "stream" gives the single JSON answer below.
        const bool stream = body->value("stream", false);
        if (stream) {
            const bool include_usage = body->contains("stream_options") &&
                                       (*body)["stream_options"].is_object() &&
                                       (*body)["stream_options"].value("include_usage", false);
            // The provider writes the whole stream in one call, pacing between chunks, on the
            // connection's thread.
            res.set_chunked_content_provider("text/event-stream",
                                             [g, include_usage](std::size_t, httplib::DataSink& sink) {
                                                 return stream_answer(*g, include_usage, sink);
                                             });
            return;
        }
        // The answer is built in the handler, with pacing, before anything is sent.
        g->first_token = Clock::now();
        std::string content;
        for (int i = 0; i < g->count; ++i) {
            g->pace(i);
            content += g->token(i);
        }
        g->done = Clock::now();
        log_slot_end(*g);
        Json choice;
        choice["finish_reason"] = g->finish;
        choice["index"] = 0;
        choice["message"]["role"] = "assistant";
        choice["message"]["content"] = content;
        Json out;
        out["choices"] = Json::array({choice});
        out["created"] = g->created;
        out["model"] = g->model;
        out["system_fingerprint"] = "b10587-3f545be";
        out["object"] = "chat.completion";
        if (!script().no_usage) out["usage"] = g->usage();
        out["id"] = g->id;
        if (!script().no_timings) out["timings"] = g->timings().to_json();
        auto text = std::make_shared<std::string>(dump(out));
        // Content-Length announces the whole body, but only its first half is sent before
        // returning false drops the connection. Any value of zero or more triggers this here,
        // whatever N is.
        if (script().abrupt_close_after >= 0) {
            res.set_content_provider(text->size(), "application/json; charset=utf-8",
                                     [text](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write(text->data(), text->size() / 2);
                                         return false;
                                     });
            return;
        }
        res.set_content(*text, "application/json; charset=utf-8");
    }

    // Writes the whole event stream of one answer; false drops the connection.
    static bool stream_answer(Generation& g, bool include_usage, httplib::DataSink& sink) {
        // Each event is "data: <json>" followed by a blank line. A false write means the client is
        // gone.
        const auto event = [&sink](const Json& j) {
            const auto text = "data: " + dump(j) + "\n\n";
            return sink.write(text.data(), text.size());
        };
        Json role;
        role["role"] = "assistant";
        role["content"] = nullptr;
        // Set when the stream starts, so prompt_ms covers the time from the request up to the role
        // chunk.
        g.first_token = Clock::now();
        if (!event(g.chunk(Json::array({Generation::choice(nullptr, role)})))) return false;
        for (int i = 0; i < g.count; ++i) {
            g.pace(i);
            // Checked before token i is sent, so exactly i token chunks went out; the slot-end log
            // lines are not printed.
            if (i == script().abrupt_close_after) return false;
            // Sends the error event and ends the body cleanly, but without the finish chunk or
            // [DONE].
            if (i == script().stream_error_after) {
                Json err;
                err["error"]["code"] = 500;
                err["error"]["message"] = "the answer broke off inside the server";
                err["error"]["type"] = "server_error";
                event(err);
                sink.done();
                return true;
            }
            Json delta;
            delta["content"] = g.token(i);
            if (!event(g.chunk(Json::array({Generation::choice(nullptr, delta)})))) return false;
        }
        // Set after the last token, so predicted_ms includes all pacing.
        g.done = Clock::now();
        log_slot_end(g);
        auto finish = g.chunk(Json::array({Generation::choice(g.finish, Json::object())}));
        // Without include_usage the finish chunk carries the timings. With it, they move to the
        // extra usage chunk, whose choices list is empty.
        if (!include_usage) finish["timings"] = g.timings().to_json();
        if (!event(finish)) return false;
        if (include_usage) {
            auto usage = g.chunk(Json::array());
            usage["usage"] = g.usage();
            usage["timings"] = g.timings().to_json();
            if (!event(usage)) return false;
        }
        // Written raw, not as JSON, to close the stream.
        const std::string done = "data: [DONE]\n\n";
        if (!sink.write(done.data(), done.size())) return false;
        sink.done();
        return true;
    }

    // A string gives one text and an array gives its string members; other types give none.
    static std::vector<std::string> texts_of(const Json& value) {
        std::vector<std::string> out;
        if (value.is_string()) out.push_back(value.get<std::string>());
        if (value.is_array())
            for (const auto& v : value)
                if (v.is_string()) out.push_back(v.get<std::string>());
        return out;
    }

    // 64 numbers of unit length that depend only on the text.
    static Json embedding_of(const std::string& text) {
        // A 64-bit hash of the text's bytes, so the same text always gives the same vector.
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
        // The hash seeds the generator, which makes the normal draws reproducible for that text.
        std::mt19937_64 rng(h);
        std::normal_distribution<double> normal;
        std::vector<double> v(64);
        double norm = 0;
        for (auto& x : v) {
            x = normal(rng);
            norm += x * x;
        }
        // Divides by the Euclidean length, so every vector has length 1.
        norm = std::sqrt(norm);
        Json out = Json::array();
        for (double x : v) out.push_back(x / norm);
        return out;
    }

    // Only with --embeddings; otherwise 501 before the body is read.
    void embeddings(const httplib::Request& req, httplib::Response& res) {
        if (!s_.o.embedding)
            return send_error(res, 501,
                              "This server does not support embeddings. Start it with `--embeddings`",
                              "not_supported_error");
        const auto body = read_body(req, res);
        if (!body) return;
        // "content" is used only when "input" is absent. An input of another type, such as a
        // number, yields no texts and gets 400.
        const auto inputs = texts_of(body->value("input", body->value("content", Json())));
        if (inputs.empty())
            return send_error(res, 400, "\"input\" must be provided", "invalid_request_error");
        Json data = Json::array();
        int tokens = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // 2 tokens per input, plus its text.
            tokens += 2 + count_tokens(inputs[i]);
            Json item;
            item["embedding"] = embedding_of(inputs[i]);
            item["index"] = i;
            item["object"] = "embedding";
            data.push_back(item);
        }
        Json out;
        // The request's model string is echoed back, or the model id.
        out["model"] =
            body->contains("model") && (*body)["model"].is_string() ? (*body)["model"] : Json(s_.model_id);
        out["object"] = "list";
        out["usage"]["prompt_tokens"] = tokens;
        out["usage"]["total_tokens"] = tokens;
        out["data"] = data;
        res.set_content(dump(out), "application/json; charset=utf-8");
    }

    // Relevance: the share of the query's byte pairs found in the document,
    // plus a small part that only depends on the document.
    static double relevance(const std::string& query, const std::string& doc) {
        // Counts how many of the query's adjacent byte pairs appear in the document. Query "abc"
        // has the pairs "ab" and "bc"; the document "xabz" holds only "ab", giving 0.5.
        int shared = 0, pairs = 0;
        for (std::size_t i = 0; i + 1 < query.size(); ++i, ++pairs)
            if (doc.find(query.substr(i, 2)) != std::string::npos) ++shared;
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : doc) h = (h ^ c) * 1099511628211ull;
        // Scores lie between 1.0 and just under 2.001. A query shorter than 2 bytes gives 1.0 plus
        // the small document-only part.
        return 1.0 + (pairs > 0 ? double(shared) / pairs : 0.0) + double(h % 1000) / 1e6;
    }

    // Only with --reranking; otherwise 501.
    void rerank(const httplib::Request& req, httplib::Response& res) {
        if (!s_.o.reranking)
            return send_error(res, 501, "This server does not support reranking. Start it with `--reranking`",
                              "not_supported_error");
        const auto body = read_body(req, res);
        if (!body) return;
        if (!body->contains("query") || !(*body)["query"].is_string())
            return send_error(res, 400, "\"query\" must be provided", "invalid_request_error");
        const auto query = (*body)["query"].get<std::string>();
        // Missing or non-list documents give an empty result list, with status 200.
        const auto docs = texts_of(body->value("documents", Json()));
        std::vector<std::pair<double, std::size_t>> scored;
        int tokens = 0;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            scored.emplace_back(relevance(query, docs[i]), i);
            tokens += 4 + count_tokens(query) + count_tokens(docs[i]);
        }
        // Highest score first; the stable sort keeps input order between equal scores.
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        const auto top_n = number_member(*body, {"top_n"});
        // A negative top_n, or one at least the number of documents, keeps all results.
        if (top_n && *top_n >= 0 && static_cast<std::size_t>(*top_n) < scored.size()) scored.resize(*top_n);
        Json results = Json::array();
        for (const auto& [score, index] : scored) {
            Json r;
            r["index"] = index;
            r["relevance_score"] = score;
            results.push_back(r);
        }
        Json out;
        out["model"] =
            body->contains("model") && (*body)["model"].is_string() ? (*body)["model"] : Json("rerank");
        out["object"] = "list";
        out["usage"]["prompt_tokens"] = tokens;
        out["usage"]["total_tokens"] = tokens;
        out["results"] = results;
        res.set_content(dump(out), "application/json; charset=utf-8");
    }

    // Copied in at construction. main then updates the port and file_mib through setup().
    Setup s_;
};

// ---- Signals and scripted exits -----------------------------------------------------

// Ends the program on SIGTERM/SIGINT, whatever it is doing, as the server's
// shutdown does.
void wait_for_signals(const Setup* setup) {
    // Waits for SIGTERM or SIGINT, which main blocked in every thread, so this thread alone
    // receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    // Retries until sigwait succeeds.
    while (sigwait(&set, &sig) != 0) {}
    // Reads g_loaded at the moment of the signal, so the memory breakdown appears only after a
    // finished load.
    log_cleanup(*setup, g_loaded);
    exit_now(0);
}

// Exits from a detached thread with FAKE_LLAMA_EXIT_CODE. A negative delay is clamped to 0.
void exit_later(long long delay_ms) {
    std::thread([delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, delay_ms)));
        exit_now(script().exit_code);
    }).detach();
}

}  // namespace

// Order matters: signals are blocked, arguments are parsed, the port is bound, then the model is
// checked and loaded. Requests arriving before the load ends get 503.
int main(int argc, char** argv) {
    // Signals are taken by one thread; every thread started later inherits
    // the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before any thread is created; the server and timer threads inherit the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a closed connection then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Bad arguments end the program here, before any log line or socket.
    const Options options = parse_args(argc, argv);
    FakeServer fake(make_setup(options));
    Setup& s = fake.setup();
    // The signal thread gets a pointer into main's frame; it stays valid because main never
    // returns. It ends in pause loops or through exit_now.
    std::thread(wait_for_signals, &s).detach();
    // Without FAKE_LLAMA_EXIT_AT the timed exit counts from here. Any value other than "loading"
    // or "loaded" means no scripted exit at all.
    if (script().exit_at.empty() && script().exit_after_ms >= 0) exit_later(script().exit_after_ms);

    log_start(s);
    httplib::Server server;
    fake.routes(server);
    // Port 0: any free port, named in the "listening on" line.
    if (options.port == 0) s.o.port = server.bind_to_any_port(options.host);
    // Fails for a failed any-port bind, a negative -port, or a given port that cannot be bound.
    // The message shows the port as given, 0 for "any".
    if (s.o.port <= 0 || (options.port != 0 && !server.bind_to_port(options.host, options.port))) {
        error(format("srv         start: couldn't bind HTTP server socket, hostname: %s, port: %d",
                     options.host.c_str(), options.port));
        error("srv  llama_server: exiting due to HTTP server error");
        exit_now(1);
    }
    // Listens on a detached thread, so main can go on logging the load while requests already get
    // 503.
    std::thread([&server] { server.listen_after_bind(); }).detach();

    info("srv    load_model: loading model '" + options.model + "'");
    // The exit comes after the "loading model" line and before the file is checked, so a missing
    // model does not matter here.
    if (script().exit_at == "loading") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, script().exit_after_ms)));
        exit_now(script().exit_code);
    }
    // A missing or non-GGUF file ends the program with exit code 1 before the load delay.
    const GgufHead gguf = check_model(options.model);
    // Turns the file's byte size into MiB.
    s.file_mib = double(gguf.size) / 1048576;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, script().load_ms)));
    // Checked after the file and the delay, so a bad file still fails first. The program then
    // waits forever with g_loaded false, until a signal ends it.
    if (script().never_loaded) {
        for (;;) pause();
    }
    // Exits here for the flash-attention conflict.
    log_load(s, gguf);
    // Set before "model loaded" is logged, so a client that waits for that line finds requests
    // answered.
    g_loaded = true;
    info("srv  llama_server: model loaded");
    info(format("srv  llama_server: listening on http://%s:%d", options.host.c_str(), s.o.port));
    trace("srv  update_slots: all slots are idle");
    // An unset FAKE_LLAMA_EXIT_AFTER_MS (-1) is clamped to 0, so the exit follows "listening on"
    // at once.
    if (script().exit_at == "loaded") exit_later(script().exit_after_ms);
    // The main thread idles; only signals or a scripted exit end the process.
    for (;;) pause();
}
