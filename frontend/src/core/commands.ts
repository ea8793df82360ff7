// Every command of the core: its name, the arguments it reads and what it
// answers, so that a call through invoke() is checked by the compiler. The
// core's own command table is the authority on names and kinds; the test
// beside this file compares the two.
//
// Argument keys are camelCase: the core looks a handler parameter such as
// `remember_me` up as `rememberMe`. Answer records keep the keys the core
// writes (the settings record, for one, is snake_case).

import type { Session } from './session';

/** How the core runs a command: on its command thread, as a task, or as a task that may block. */
export type CommandKind = 'sync' | 'async' | 'blocking';

/** The arguments of a command that reads none. */
export type NoArgs = Record<string, never>;

/**
 * The arguments of a command that no view calls yet. Describe them here, from
 * the core's handler, when a view first needs the command.
 */
export type Undescribed = Record<string, never>;

// ---- Accounts ---------------------------------------------------------------

/** An account of this device, as the start page lists it. */
export interface DeviceProfile {
  login: string;
  displayName: string;
}

export interface ProfileDeletion {
  login: string;
  /** False when the account is gone but some of its private files could not be removed. */
  privateDataRemoved: boolean;
}

// ---- Settings -----------------------------------------------------------------

export interface ExternalServer {
  enabled: boolean;
  engine: string;
  url: string;
  api_key: string;
  model: string;
  context: number;
}

export interface EngineProfile {
  id: string;
  name: string;
  engine: string;
  url: string;
  model: string;
  context: number;
}

/** One saved outside server and whether a key is stored for it. */
export interface EngineProfileEntry {
  profile: EngineProfile;
  has_key: boolean;
}

/** The answer of every engine profile command. */
export interface EngineProfilesView {
  profiles: EngineProfileEntry[];
  active: string | null;
  /** A key is stored for the active profile, or for the directly configured server. */
  current_key: boolean;
}

export interface VoiceSettings {
  enabled: boolean;
  auto_load: boolean;
  tts_enabled: boolean;
  language: string;
  voice: string | null;
  speed: number;
  speech_studio: { enabled: boolean; url: string; model: string; voice: string | null; auto_speak: boolean };
  phonon: { enabled: boolean; url: string; model: string; voice: string | null; lang: string };
}

export interface WhmcsSettings {
  url: string;
  api: string;
  timeout_secs: number;
  page_size: number;
  web_mode: boolean;
  web_admin_path: string;
}

export interface RagSettings {
  top_k: number;
  chunk_size: number;
  title_weight: number;
  content_weight: number;
  source_weight: number;
  auto_context: boolean;
  auto_ingest_dir: string;
  auto_ingest: boolean;
  mode: string;
  embedding_model: string;
  vector_search: boolean;
}

export interface OcrSettings {
  engine: string;
  languages: string;
  max_pages: number;
  dpi: number;
  timeout_secs: number;
}

/** The model defaults section; unlike the rest of the record its keys are camelCase. */
export interface ModelDefaults {
  minContext: number;
  guard: string;
  customLimitGb: number;
  jitEnabled: boolean;
  jitIdleMinutes: number;
}

/** The settings record of the signed-in account. */
export interface AppSettings {
  schema_version: number;
  language: string;
  font_size: number;
  active_model: string | null;
  active_runtime: string | null;
  external: ExternalServer;
  engine_profiles: EngineProfile[];
  active_engine_profile: string | null;
  voice: VoiceSettings;
  whmcs: WhmcsSettings;
  enabled_skills: string[];
  enabled_tools: string[];
  agent_mode: string;
  agent_system_prompt: string;
  rag: RagSettings;
  ocr: OcrSettings;
  background: { intensity: string };
  model_defaults: ModelDefaults;
  network: { proxy: string; hf_endpoint: string };
  interface_mode: string;
  fallback_policy: string;
  design: string;
  close_to_tray: boolean;
  theme_animations: boolean;
  user: { login: string; display_name: string };
}

/**
 * The record as the settings commands answer it. A save sends it back with
 * its revision, so that the core applies only what this page changed.
 */
export type AccountSettings = AppSettings & { revision: string };

// ---- Machine profile ------------------------------------------------------------

export interface ProfileView {
  summary: string;
  detected: string;
  effective: string;
  forced: string | null;
  model_name: string;
  model_quant: string;
  context: number;
  kv_cache_type: string;
  gpu_name: string;
  gpu_vendor: string;
  vram_mb: number;
  vram_usable_mb: number;
  is_discrete: boolean;
  hybrid: boolean;
  ram_mb: number;
  logical_cores: number;
  cpu_brand: string;
  detection_source: string;
  unsupported_reason: string | null;
  available_tiers: Array<{ tier: string; describe: string; blocked_because: string | null }>;
}

export interface NetworkProbeReport {
  endpoint: string;
  ok: boolean;
  /** 0 when no response arrived. */
  status: number;
  ms: number;
  proxyConfigured: boolean;
  detail: string;
}

export interface BenchRequest {
  path: string;
  threads?: number[];
  nCpuMoe?: number[];
  ngl?: number;
  promptTokens?: number;
  genTokens?: number;
  reps?: number;
}

// ---- Data of an older installation ------------------------------------------------

/** The language and font size the older page kept in the webview's storage, when usable. */
export interface LegacyPreferences {
  legacyLanguage?: string | null;
  legacyFontSize?: number | null;
}

/** One kind of data of the older installation, as the core counts it for this account. */
export interface LegacyCategory {
  id: string;
  title: string;
  description: string;
  files: number;
  bytes: number;
  /** Files that already exist in the profile: such a category is never copied. */
  conflicts: number;
}

export interface MigrationPreview {
  pending: boolean;
  alreadyDecided: boolean;
  alreadyClaimed: boolean;
  guest: boolean;
  browserPreferences: boolean;
  categories: LegacyCategory[];
}

export interface MigrationReceipt {
  imported: string[];
  skipped: boolean;
}

// ---- Model library ------------------------------------------------------------------

/**
 * The launch and sampling settings of one model, keyed by its file name. Every
 * key is present in an answer; null means "not set" (the launch keeps its own
 * choice). A save may leave out any key but `name`.
 */
export interface ModelConfig {
  name: string;
  systemPrompt: string;
  context: number | null;
  gpuLayers: number | null;
  threads: number | null;
  batchThreads: number | null;
  nCpuMoe: number | null;
  batch: number | null;
  ubatch: number | null;
  temperature: number | null;
  topK: number | null;
  topP: number | null;
  repeatPenalty: number | null;
  maxTokens: number | null;
  flashAttn: boolean | null;
  /** "f16", "bf16", "q8_0", "q5_0", "q5_1", "q4_0" or "q4_1". */
  kvCache: string | null;
}

/** One unmet launch precondition, in three short texts. */
/** One model file of the library (models_list and the commands that change it). */
export interface ModelEntry {
  name: string;
  path: string;
  sizeBytes: number;
  active: boolean;
  supported: boolean;
  sha256: string | null;
  digestVerified: boolean;
}

/** One timed request to the running chat model (model_bench). */
export interface ModelBench {
  tokS: number;
  completionTokens: number;
  promptTokens: number;
  elapsedMs: number;
}

/** The measured speed of model_probe, kept as a recipe of the tier. */
export interface ProbeResult {
  tokS: number;
  context: number;
  kvCache: string;
  recipe: string;
}

/** Whether a model file of a given size fits this machine (model_fit_batch). */
export interface FitEstimate {
  status: 'full' | 'partial' | 'no';
  fileBytes: number;
  needsMb: number;
  vramTotalMb: number;
  vramFreeMb: number;
  ramFreeMb: number;
  reason: string;
}

/** The memory in use now, in MiB (память_сейчас). */
export interface MemoryNow {
  ramUsedMb: number;
  ramTotalMb: number;
  vramUsedMb: number | null;
  vramTotalMb: number | null;
  'vramнеизвестна': boolean;
}

/** The answer of model_import. */
export interface ImportedModel {
  file: string;
  path: string;
  size: number;
  sha256: string;
}

/** The header of a GGUF file and what was found about it (model_inspect). */
export interface GgufSummary {
  path: string;
  sizeBytes: number;
  version: number;
  tensorCount: number;
  architecture: string | null;
  modelName: string | null;
  /** "Q4_K_M", "F16", ...; "unknown" when neither the metadata nor the file name tells. */
  quant: string;
  fileType: number | null;
  parameterCount: number;
  weightsBytes: number;
  expertCount: number | null;
  expertUsedCount: number | null;
  blockCount: number | null;
  isMoe: boolean;
  /** GiB, a multiple of 0.5. */
  minVramGb: number;
  /** The file is damaged or unusable. */
  problems: string[];
  /** It works, but the user should know. */
  warnings: string[];
}

export interface PreflightProblem {
  what: string;
  why: string;
  how: string;
}

/** The tools folder's llama.cpp server and what this machine can run it on. */
export interface EngineStatus {
  found: boolean;
  path: string | null;
  searched: string[];
  cudaNeeded: boolean;
  cudaPresent: boolean;
  gpuName: string;
  gpuVendor: 'nvidia' | 'amd' | 'intel' | 'unknown';
  recommendedBackend: 'cuda' | 'vulkan' | 'cpu';
  vulkanPresent: boolean;
}

/** A model server found on this machine: a TabbyAPI install or a server answering on its usual port. */
export interface LocalEngine {
  id: string;
  name: string;
  /** "openai": found by its port; "external": a TabbyAPI install. */
  kind: 'openai' | 'external';
  installed: boolean;
  running: boolean;
  url: string | null;
  model: string | null;
  context: number | null;
  /** Full path of the install's start script. */
  launch: string | null;
  /** Full path of the install folder. */
  folder: string | null;
  apiKeyAvailable: boolean;
  notes: string[];
}

/** One llama.cpp build of the runtime list, sorted by `id`. */
export interface RuntimeEntry {
  id: string;
  name: string;
  engine: string;
  backend: string;
  version: string;
  /** The runtime's folder (the tools folder for the legacy runtime). */
  path: string;
  /** Full path of the server program; null when none is known. */
  executable: string | null;
  installed: boolean;
  active: boolean;
  compatible: boolean;
  status: 'installed' | 'active' | 'corrupted' | 'incompatible' | 'missing';
  notes: string[];
  /** false for the legacy runtime of the tools folder. */
  managed: boolean;
}

/** One llama.cpp build offered for download, in the table's order for this machine's GPU. */
export interface RuntimeOffer {
  /** The id the installed runtime will have. */
  id: string;
  name: string;
  engine: string;
  backend: 'cpu' | 'vulkan' | 'rocm';
  version: string;
  /** HTTPS address of the release archive. */
  url: string;
  /** Expected SHA-256 of the archive; "" when the release itself gives it. */
  sha256: string;
  sizeMb: number;
  /** The server program, relative to the runtime folder. */
  executable: string;
  requiredFiles: string[];
  requiresCuda: boolean;
  requiresVulkan: boolean;
  requiresVendor: string | null;
  notes: string[];
  recommended: boolean;
  experimental: boolean;
}

/** A runtime's manifest.json as runtime_install receives it (the keys of an offer). */
export interface RuntimeManifest {
  id: string;
  name: string;
  engine: string;
  backend: string;
  version: string;
  executable?: string | null;
  required_files?: string[];
  requires_cuda?: boolean;
  requires_vendor?: string | null;
  requires_vulkan?: boolean;
}

/** What a fresh look at one listed runtime found. */
export interface RuntimeCheck {
  runtimeId: string;
  compatible: boolean;
  errors: string[];
  warnings: string[];
  checkedFiles: string[];
}

export interface PreflightReport {
  problems: PreflightProblem[];
  /** The tier's first recipe, or the outside server in use; null when the tier has no recipes. */
  usable_recipe: string | null;
  models_dir: string;
}

/** The chat model as every model command reports it (keys as the core writes them). */
export interface ModelStatus {
  running: boolean;
  /** The running recipe's name, or the outside server's label. */
  recipe: string | null;
  kv_cache: string | null;
  context: number | null;
  tok_s: number | null;
  verified: boolean;
  full_gpu: boolean;
  gpu_layers: number | null;
  total_layers: number | null;
  device: string | null;
  flash_attn: boolean;
  /** "<build> (<backend>)", "CPU" after the CPU fallback, or "внешний сервер". */
  runtime: string | null;
  /** A fallback that happened during the start. */
  runtime_note: string | null;
  /** A failed start, or the report of a server that ended by itself. */
  error: string | null;
  /** The local server's port on 127.0.0.1 (another than 18080 when that was taken). */
  port: number | null;
}

/** One local llama.cpp server Kelno keeps running: the chat model's, or an embedding or reranking one. */
export interface LoadedInstance {
  kind: 'model' | 'embedding' | 'reranker';
  /** The model file (chat model) or the preset key. */
  id: string;
  name: string;
  port: number;
  runtime: string | null;
  /** "N слоёв на GPU · KV" for the chat model, else null. */
  detail: string | null;
}

/** One file of a hub repository; `sha256` is empty outside large-file storage. */
export interface RepoFile {
  path: string;
  size: number;
  sha256: string;
}

/** One repository found by search_models, in the hub's order. */
export interface SearchModelRow {
  repo: string;
  family: string;
  /** 0 when the hub gave none. */
  downloads: number;
}

/** One built-in recommended model (resources_models). */
export interface ModelPreset {
  id: string;
  name: string;
  description: string;
  repo: string;
  file: string;
  sizeMb: number;
  minVramGb: number;
  /** A regular file of that name lies in the models folder. */
  installed: boolean;
  reference: boolean;
  /** Empty outside the reference models. */
  family: string;
  role: string;
  /** 0 when the row gives none. */
  context: number;
  nCpuMoe: number;
}

/** The payload of "download:progress", by stage. */
export type DownloadProgress =
  | { state: 'looking'; repo: string; file: string; size: number }
  | { state: 'downloading'; downloaded: number; total: number; mib_per_s: number }
  | { state: 'verifying'; size: number }
  | { state: 'done'; path: string; size: number };

// ---- Agent --------------------------------------------------------------------------

/** One message of a stored conversation. */
export interface ChatMessage {
  /** "user" marks the user's messages; other roles are kept as given. */
  role: string;
  content: string;
}

/** A stored conversation (times in Unix seconds). */
export interface Conversation {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  messages: ChatMessage[];
}

/** One row of the chat history list, newest first. */
export interface ConversationSummary {
  id: string;
  title: string;
  updatedAt: number;
  messageCount: number;
}

/** A file attached to a chat message, as attachment_add stored it. */
export interface AttachmentInfo {
  /** SHA-256 of the bytes, 64 lower-case hex digits; what a message names. */
  id: string;
  /** The name it is stored under (folders dropped, other than ASCII letters, digits, " -._" as "_"). */
  name: string;
  mime: string;
  sizeBytes: number;
  /** "attachment://" and the id: a reference for the page, not a file path. */
  path: string;
  /** A text type whose content went to the local search store. */
  indexed: boolean;
}

/** One message of a chat turn, with the ids of the files attached to it. */
export interface ChatTurnMessage {
  role: string;
  content: string;
  attachments?: string[];
}

/** "chat:chunk": the next piece of a turn's answer. */
export interface ChatChunkEvent {
  request_id: number;
  delta: string;
}

/** "chat:done": the last event of every answered turn. */
export interface ChatDone {
  request_id: number;
  outcome: 'done' | 'stop' | 'error';
  prompt_tokens: number | null;
  completion_tokens: number | null;
  tok_s: number | null;
  /** The answer was cut at the token limit. */
  truncated: boolean;
  error: string | null;
  /** The tool calls the model streamed, merged by index; null when none came. */
  tool_calls: unknown;
}

export interface AgentMode {
  id: string;
  title: string;
  description: string;
  color: string;
  active: boolean;
  allows_side_effects: boolean;
}

export interface AgentModeList {
  current_mode: string;
  modes: AgentMode[];
}

// ---- Permissions ------------------------------------------------------------------------

/** One mode of the permission view: its stored text, title and one sentence on what it does. */
export interface ModeOption {
  value: string;
  title: string;
  explain: string;
}

/** The permission record as the permission page shows it. */
export interface PermissionSettingsView {
  executor: ModeOption;
  approval_mode: ModeOption;
  cloud: boolean;
  deny_apps: string[];
  paths: string[];
  читать_весь_диск: boolean;
  /** Ids of the switched-off capabilities, in byte order. */
  disabled: string[];
  /** Shown while the executor is live. */
  warning: string | null;
}

/** One capability of the registry with the account's switch for it. */
export interface PermissionCapabilityRow {
  id: string;
  name: string;
  what: string;
  enabled: boolean;
  sideEffecting: boolean;
}

/** One capability of the registry as the report judges it, in the report's language. */
export interface CapabilityReportRow {
  id: string;
  name: string;
  what: string;
  available: boolean;
  /** Why it is not available; null when it is. */
  blocked_by: string | null;
  /** What the assistant answers when asked for it; null when available. */
  refusal: string | null;
  /** How it was verified; null when nothing says. */
  evidence: string | null;
  min_tier: string;
}

/** The capability registry judged against this machine's tier (capabilities_report). */
export interface CapabilitiesReport {
  tier: string;
  total: number;
  available: number;
  blocked: number;
  verified: number;
  rows: CapabilityReportRow[];
}

/** One of the user's well-known folders (desktop, downloads, documents, pictures). */
export interface KnownFolder {
  label: string;
  path: string;
}

/** Whether a capability of the registry is offered on this machine's tier. */
export interface ModelCapability {
  id: string;
  what: string;
  available: boolean;
  /** Why not ("Не хватает ресурсов", "Ещё не сделано"); absent when available. */
  reason?: string;
}

/** One step of the onboarding dialogue; the prompt (always Russian) is for the local model. */
export interface OnboardingStep {
  step: 'introduction' | 'summary';
  title: string;
  index: number;
  total: number;
  what: string;
  prompt: string;
}

/** The answer of onboarding_say and of the onboarding setting commands. */
export interface OnboardingReply {
  understood: boolean;
  next: OnboardingStep;
  /** One Russian sentence on the permissions that would result. */
  summary: string;
  finished: boolean;
}

/** The answer of onboarding_preview, onboarding_confirm and onboarding_apply. */
export interface OnboardingResult {
  summary: string;
  settings: PermissionSettingsView;
}

// ---- Voice ------------------------------------------------------------------------------

/** Speech recognition as the voice commands report it. */
export interface VoiceStatus {
  on: boolean;
  listening: boolean;
  /** MB the recognition model takes; null when unknown. */
  weight_mb: number | null;
}

/** The optional language of the onboarding commands: English exactly for "en". */
type OnboardingLang = { lang?: string | null };

// ---- The commands ----------------------------------------------------------------------

/** Each command's arguments and answer, by name. */
export interface Commands {
  agent_auto_approve: { args: Undescribed; answer: unknown };
  agent_auto_approve_state: { args: Undescribed; answer: unknown };
  agent_chat: { args: Undescribed; answer: unknown };
  agent_decide: { args: Undescribed; answer: unknown };
  agent_mode_allows: { args: Undescribed; answer: unknown };
  agent_mode_current: { args: Undescribed; answer: unknown };
  agent_mode_list: { args: NoArgs; answer: AgentModeList };
  agent_mode_set: { args: { mode: string }; answer: AgentModeList };
  agent_open_window: { args: Undescribed; answer: unknown };
  agent_reload_skills: { args: Undescribed; answer: unknown };
  agent_select_open_window: { args: Undescribed; answer: unknown };
  agent_set_approval: { args: Undescribed; answer: unknown };
  agent_set_executor: { args: Undescribed; answer: unknown };
  agent_tools: { args: Undescribed; answer: unknown };
  attachment_add: {
    /** `data`: the file's bytes, each 0 to 255; at most 50 MiB. */
    args: { name: string; mime: string; data: number[] };
    answer: AttachmentInfo;
  };
  attachments_delete: { args: { id: string }; answer: null };
  auth_guest: { args: NoArgs; answer: Session };
  auth_login: { args: { login: string; password: string; rememberMe: boolean }; answer: Session };
  auth_logout: { args: { token: string }; answer: null };
  auth_profile_delete: { args: { login: string; password: string }; answer: ProfileDeletion };
  auth_profiles_list: { args: NoArgs; answer: DeviceProfile[] };
  auth_register: { args: { login: string; password: string; displayName: string }; answer: Session };
  auth_remember_supported: { args: NoArgs; answer: boolean };
  auth_session: { args: NoArgs; answer: Session };
  background_cancel: { args: Undescribed; answer: unknown };
  background_clear_finished: { args: Undescribed; answer: unknown };
  background_set_intensity: { args: Undescribed; answer: unknown };
  background_state: { args: Undescribed; answer: unknown };
  bench_last: { args: Undescribed; answer: unknown };
  bench_models: { args: Undescribed; answer: unknown };
  bench_run: { args: { request: BenchRequest }; answer: unknown };
  browse_activity: { args: Undescribed; answer: unknown };
  browse_open_tab: { args: Undescribed; answer: unknown };
  browse_search: { args: Undescribed; answer: unknown };
  browse_status: { args: Undescribed; answer: unknown };
  browse_tabs: { args: Undescribed; answer: unknown };
  browser_cdp_close: { args: Undescribed; answer: unknown };
  cancel_download: { args: NoArgs; answer: null };
  capabilities_for_model: { args: NoArgs; answer: ModelCapability[] };
  capabilities_report: { args: { lang: string }; answer: CapabilitiesReport };
  chat: {
    args: { messages: ChatTurnMessage[]; maxTokens?: number | null; requestId?: number | null };
    /** The turn's request id, once its answer ended or was stopped. */
    answer: number;
  };
  chat_history_clear: { args: NoArgs; answer: null };
  chat_history_delete: { args: { id: string }; answer: ConversationSummary[] };
  chat_history_get: { args: { id: string }; answer: Conversation };
  chat_history_list: { args: NoArgs; answer: ConversationSummary[] };
  chat_history_save: {
    args: { id?: string | null; messages: ChatMessage[] };
    answer: Conversation;
  };
  'cpu_load_сейчас': { args: Undescribed; answer: unknown };
  cpu_topology: { args: Undescribed; answer: unknown };
  diagnostics_report: { args: Undescribed; answer: unknown };
  docs_cli_install: { args: Undescribed; answer: unknown };
  docs_cli_status: { args: NoArgs; answer: unknown };
  docs_launcher_download: { args: Undescribed; answer: unknown };
  docs_launcher_status: { args: NoArgs; answer: unknown };
  download_hosts: { args: NoArgs; answer: string[] };
  /** The finished file's full path in the models folder. */
  download_model: { args: { file: string; repo?: string | null }; answer: string };
  embed_server_stop: { args: { model: string }; answer: null };
  engine_download_cuda: { args: NoArgs; answer: EngineStatus };
  engine_key_save: { args: { apiKey?: string | null }; answer: EngineProfilesView };
  engine_profile_apply: { args: { id: string }; answer: EngineProfilesView };
  engine_profile_delete: { args: { id: string }; answer: EngineProfilesView };
  engine_profile_probe: { args: { id: string }; answer: string[] };
  engine_profile_save: { args: { name: string; apiKey?: string | null }; answer: EngineProfilesView };
  engine_profiles_get: { args: NoArgs; answer: EngineProfilesView };
  engine_status: { args: NoArgs; answer: EngineStatus };
  external_server_probe: { args: { url: string; apiKey: string }; answer: string[] };
  get_profile: { args: NoArgs; answer: ProfileView };
  legacy_migration_import: { args: LegacyPreferences & { categoriesSelected: string[] }; answer: MigrationReceipt };
  legacy_migration_preview: { args: LegacyPreferences; answer: MigrationPreview };
  legacy_migration_skip: { args: NoArgs; answer: MigrationReceipt };
  loaded_instances: { args: NoArgs; answer: LoadedInstance[] };
  local_engine_key: { args: { id: string }; answer: string };
  local_engines_catalog: { args: NoArgs; answer: LocalEngine[] };
  mcp_import: { args: Undescribed; answer: unknown };
  mcp_server_delete: { args: Undescribed; answer: unknown };
  mcp_server_probe: { args: Undescribed; answer: unknown };
  mcp_server_save: { args: Undescribed; answer: unknown };
  mcp_servers_list: { args: Undescribed; answer: unknown };
  model_add: { args: { path: string }; answer: ModelEntry[] };
  model_bench: { args: NoArgs; answer: ModelBench };
  model_config_get: { args: { name: string }; answer: ModelConfig };
  model_config_reset: { args: { name: string }; answer: ModelConfig };
  model_config_save: { args: { config: Partial<ModelConfig> & { name: string } }; answer: ModelConfig };
  model_defaults_get: { args: NoArgs; answer: ModelDefaults };
  model_defaults_save: { args: { defaults: ModelDefaults }; answer: ModelDefaults };
  model_delete: { args: { name: string }; answer: ModelEntry[] };
  model_fit_batch: { args: { sizes: number[] }; answer: FitEstimate[] };
  model_hash: { args: { name: string }; answer: string };
  model_import: { args: { path: string }; answer: ImportedModel };
  model_inspect: { args: { path: string }; answer: GgufSummary };
  model_lab_cancel: { args: Undescribed; answer: unknown };
  model_lab_clear_finished: { args: Undescribed; answer: unknown };
  model_lab_jobs: { args: Undescribed; answer: unknown };
  model_lab_quantize: { args: Undescribed; answer: unknown };
  model_lab_refine: { args: Undescribed; answer: unknown };
  model_lab_status: { args: Undescribed; answer: unknown };
  model_log: { args: { lines?: number | null }; answer: string[] };
  model_probe: { args: { name: string }; answer: ProbeResult };
  model_set_active: { args: { name: string }; answer: ModelEntry[] };
  model_status: { args: NoArgs; answer: ModelStatus };
  models_directory: { args: NoArgs; answer: string };
  models_list: { args: NoArgs; answer: ModelEntry[] };
  models_open_window: { args: NoArgs; answer: null };
  models_reveal: { args: NoArgs; answer: string };
  network_probe: { args: NoArgs; answer: NetworkProbeReport };
  obs_budget: { args: Undescribed; answer: unknown };
  obs_dashboard: { args: Undescribed; answer: unknown };
  obs_metrics: { args: Undescribed; answer: unknown };
  obs_spans: { args: Undescribed; answer: unknown };
  obs_timeline: { args: Undescribed; answer: unknown };
  ocr_download_tessdata: { args: Undescribed; answer: unknown };
  ocr_extract: { args: Undescribed; answer: unknown };
  ocr_install_tesseract: { args: Undescribed; answer: unknown };
  ocr_settings_save: { args: { engine: string; languages: string; maxPages: number; dpi: number }; answer: unknown };
  ocr_status: { args: Undescribed; answer: unknown };
  onboarding_apply: { args: OnboardingLang; answer: OnboardingResult };
  onboarding_confirm: { args: OnboardingLang; answer: OnboardingResult };
  onboarding_current: { args: OnboardingLang; answer: OnboardingStep };
  onboarding_folders: { args: NoArgs; answer: KnownFolder[] };
  onboarding_preview: { args: OnboardingLang; answer: OnboardingResult };
  onboarding_say: { args: OnboardingLang & { text: string }; answer: OnboardingReply };
  onboarding_set_modes: {
    args: OnboardingLang & { executor?: 'dry-run' | 'live' | null; approval?: 'actions' | 'all' | 'never' | null };
    answer: OnboardingReply;
  };
  onboarding_set_paths: { args: OnboardingLang & { paths: string[] }; answer: OnboardingReply };
  onboarding_set_tools: { args: OnboardingLang & { enable: string[]; disable: string[] }; answer: OnboardingReply };
  onboarding_set_whole_disk: { args: OnboardingLang & { enabled: boolean }; answer: OnboardingReply };
  onboarding_start: { args: OnboardingLang; answer: OnboardingStep };
  open_external: { args: { url: string }; answer: null };
  permission_capabilities: { args: NoArgs; answer: PermissionCapabilityRow[] };
  permission_set_approval: { args: { value: 'actions' | 'all' | 'never' }; answer: PermissionSettingsView };
  permission_set_capability: { args: { id: string; enabled: boolean }; answer: PermissionCapabilityRow[] };
  permission_set_executor: { args: { value: 'dry-run' | 'live' }; answer: PermissionSettingsView };
  permission_set_paths: { args: { paths: string[] }; answer: PermissionSettingsView };
  permission_set_whole_disk: { args: { enabled: boolean }; answer: PermissionSettingsView };
  permission_settings: { args: { lang?: string }; answer: PermissionSettingsView };
  phonon_probe: { args: Undescribed; answer: unknown };
  preflight_model: { args: NoArgs; answer: PreflightReport };
  python_gate_audit: { args: Undescribed; answer: unknown };
  python_gate_disable: { args: Undescribed; answer: unknown };
  python_gate_discover: { args: Undescribed; answer: unknown };
  python_gate_enable: { args: Undescribed; answer: unknown };
  python_gate_set_interpreter: { args: { path: string }; answer: unknown };
  python_gate_set_limits: { args: Undescribed; answer: unknown };
  python_gate_status: { args: Undescribed; answer: unknown };
  python_run: { args: Undescribed; answer: unknown };
  rag_add_file: { args: Undescribed; answer: unknown };
  rag_add_text: { args: Undescribed; answer: unknown };
  rag_ask: { args: { text: string }; answer: null };
  rag_auto_ingest: { args: Undescribed; answer: unknown };
  rag_embedding_cancel: { args: Undescribed; answer: unknown };
  rag_embedding_download: { args: Undescribed; answer: unknown };
  rag_embedding_status: { args: Undescribed; answer: unknown };
  rag_feedback: { args: Undescribed; answer: unknown };
  rag_index_folder: { args: Undescribed; answer: unknown };
  rag_ingest_dir: { args: Undescribed; answer: unknown };
  rag_list: { args: Undescribed; answer: unknown };
  rag_open_window: { args: NoArgs; answer: null };
  rag_reindex: { args: Undescribed; answer: unknown };
  rag_remove: { args: Undescribed; answer: unknown };
  rag_reset_source_weights: { args: Undescribed; answer: unknown };
  rag_search: { args: Undescribed; answer: unknown };
  rag_set_mode: { args: Undescribed; answer: unknown };
  rag_set_source_weight: { args: Undescribed; answer: unknown };
  rag_source_weights: { args: Undescribed; answer: unknown };
  rag_stats: { args: Undescribed; answer: unknown };
  rag_tune: { args: Undescribed; answer: unknown };
  repo_files: { args: { repo: string }; answer: RepoFile[] };
  resources_models: { args: NoArgs; answer: ModelPreset[] };
  /** `id` absent or null: every listed runtime. */
  runtime_check: { args: { id?: string | null }; answer: RuntimeCheck[] };
  /** Always refused: runtime files are shared by every account. */
  runtime_delete: { args: { id: string }; answer: never };
  runtime_install: { args: { url: string; sha256: string; manifest: RuntimeManifest }; answer: RuntimeEntry[] };
  runtime_list: { args: NoArgs; answer: RuntimeEntry[] };
  runtime_offers: { args: NoArgs; answer: RuntimeOffer[] };
  runtime_reveal: { args: { id: string }; answer: null };
  runtime_set_active: { args: { id: string }; answer: RuntimeEntry[] };
  search_models: { args: { query: string }; answer: SearchModelRow[] };
  set_context: { args: { context: number }; answer: ProfileView };
  set_profile_tier: { args: { tier?: string | null }; answer: ProfileView };
  settings_export: { args: NoArgs; answer: string };
  settings_get: { args: NoArgs; answer: AccountSettings };
  settings_import: { args: { json: string }; answer: AccountSettings };
  settings_reset: { args: NoArgs; answer: AccountSettings };
  settings_save: { args: { settings: AppSettings & { revision?: string } }; answer: AccountSettings };
  shell_run: { args: Undescribed; answer: unknown };
  skill_allow: { args: Undescribed; answer: unknown };
  skill_mcp_call: { args: Undescribed; answer: unknown };
  skill_mcp_start: { args: Undescribed; answer: unknown };
  skill_mcp_status: { args: Undescribed; answer: unknown };
  skill_mcp_stop: { args: Undescribed; answer: unknown };
  skill_python_run: { args: Undescribed; answer: unknown };
  skill_python_status: { args: Undescribed; answer: unknown };
  skill_quarantine: { args: Undescribed; answer: unknown };
  skill_quarantine_list: { args: Undescribed; answer: unknown };
  skill_scan: { args: Undescribed; answer: unknown };
  skill_venv_create: { args: Undescribed; answer: unknown };
  skill_venv_delete: { args: Undescribed; answer: unknown };
  skill_worker_call: { args: Undescribed; answer: unknown };
  skill_worker_start: { args: Undescribed; answer: unknown };
  skill_worker_status: { args: Undescribed; answer: unknown };
  skill_worker_stop: { args: Undescribed; answer: unknown };
  skills_allow: { args: Undescribed; answer: unknown };
  skills_disable: { args: Undescribed; answer: unknown };
  skills_enable: { args: Undescribed; answer: unknown };
  skills_list: { args: Undescribed; answer: unknown };
  skills_open: { args: Undescribed; answer: unknown };
  skills_quarantine: { args: Undescribed; answer: unknown };
  skills_read: { args: Undescribed; answer: unknown };
  speech_studio_probe: { args: Undescribed; answer: unknown };
  start_model: { args: NoArgs; answer: ModelStatus };
  stop_agent: { args: Undescribed; answer: unknown };
  stop_generation: { args: NoArgs; answer: null };
  stop_model: { args: NoArgs; answer: null };
  tool_guides: { args: Undescribed; answer: unknown };
  verification_status: { args: Undescribed; answer: unknown };
  voice_audio_set: { args: Undescribed; answer: unknown };
  voice_audio_settings: { args: Undescribed; answer: unknown };
  voice_devices: { args: Undescribed; answer: unknown };
  voice_disable: { args: NoArgs; answer: VoiceStatus };
  voice_enable: { args: NoArgs; answer: VoiceStatus };
  voice_hear: { args: Undescribed; answer: unknown };
  voice_hotkey_disable: { args: NoArgs; answer: null };
  /** The hotkey text, "Ctrl+H" for one. */
  voice_hotkey_enable: { args: NoArgs; answer: string };
  voice_hotkey_set: { args: Undescribed; answer: unknown };
  voice_record_start: { args: Undescribed; answer: unknown };
  voice_record_stop: { args: Undescribed; answer: unknown };
  /** The answer (the played file and its figures) is not read by the page. */
  voice_say: { args: { текст: string; speed: number }; answer: unknown };
  voice_status: { args: NoArgs; answer: VoiceStatus };
  voice_theme_set: { args: Undescribed; answer: unknown };
  voice_theme_settings: { args: Undescribed; answer: unknown };
  whmcs_clear_credentials: { args: Undescribed; answer: unknown };
  whmcs_settings_get: { args: Undescribed; answer: unknown };
  whmcs_settings_save: { args: Undescribed; answer: unknown };
  whmcs_test_connection: { args: Undescribed; answer: unknown };
  whmcs_web_open: { args: Undescribed; answer: unknown };
  work_memory_clear: { args: Undescribed; answer: unknown };
  work_memory_delete: { args: Undescribed; answer: unknown };
  work_memory_list: { args: Undescribed; answer: unknown };
  'память_сейчас': { args: NoArgs; answer: MemoryNow };}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandAnswer<K extends CommandName> = Commands[K]['answer'];

/** Each command's kind, as the core's command table states it. */
export const commandKinds = {
  agent_auto_approve: 'sync',
  agent_auto_approve_state: 'sync',
  agent_chat: 'sync',
  agent_decide: 'sync',
  agent_mode_allows: 'sync',
  agent_mode_current: 'sync',
  agent_mode_list: 'sync',
  agent_mode_set: 'sync',
  agent_open_window: 'async',
  agent_reload_skills: 'sync',
  agent_select_open_window: 'async',
  agent_set_approval: 'sync',
  agent_set_executor: 'sync',
  agent_tools: 'sync',
  attachment_add: 'sync',
  attachments_delete: 'sync',
  auth_guest: 'sync',
  auth_login: 'sync',
  auth_logout: 'sync',
  auth_profile_delete: 'sync',
  auth_profiles_list: 'sync',
  auth_register: 'sync',
  auth_remember_supported: 'sync',
  auth_session: 'sync',
  background_cancel: 'sync',
  background_clear_finished: 'sync',
  background_set_intensity: 'sync',
  background_state: 'sync',
  bench_last: 'sync',
  bench_models: 'blocking',
  bench_run: 'blocking',
  browse_activity: 'sync',
  browse_open_tab: 'sync',
  browse_search: 'blocking',
  browse_status: 'sync',
  browse_tabs: 'sync',
  browser_cdp_close: 'sync',
  cancel_download: 'sync',
  capabilities_for_model: 'blocking',
  capabilities_report: 'blocking',
  chat: 'async',
  chat_history_clear: 'sync',
  chat_history_delete: 'sync',
  chat_history_get: 'sync',
  chat_history_list: 'sync',
  chat_history_save: 'sync',
  'cpu_load_сейчас': 'sync',
  cpu_topology: 'blocking',
  diagnostics_report: 'blocking',
  docs_cli_install: 'async',
  docs_cli_status: 'blocking',
  docs_launcher_download: 'async',
  docs_launcher_status: 'sync',
  download_hosts: 'async',
  download_model: 'async',
  embed_server_stop: 'sync',
  engine_download_cuda: 'async',
  engine_key_save: 'sync',
  engine_profile_apply: 'sync',
  engine_profile_delete: 'sync',
  engine_profile_probe: 'blocking',
  engine_profile_save: 'sync',
  engine_profiles_get: 'sync',
  engine_status: 'sync',
  external_server_probe: 'blocking',
  get_profile: 'blocking',
  legacy_migration_import: 'blocking',
  legacy_migration_preview: 'blocking',
  legacy_migration_skip: 'blocking',
  loaded_instances: 'sync',
  local_engine_key: 'sync',
  local_engines_catalog: 'blocking',
  mcp_import: 'blocking',
  mcp_server_delete: 'sync',
  mcp_server_probe: 'blocking',
  mcp_server_save: 'sync',
  mcp_servers_list: 'sync',
  model_add: 'async',
  model_bench: 'async',
  model_config_get: 'sync',
  model_config_reset: 'sync',
  model_config_save: 'sync',
  model_defaults_get: 'sync',
  model_defaults_save: 'sync',
  model_delete: 'sync',
  model_fit_batch: 'blocking',
  model_hash: 'async',
  model_import: 'async',
  model_inspect: 'blocking',
  model_lab_cancel: 'sync',
  model_lab_clear_finished: 'sync',
  model_lab_jobs: 'sync',
  model_lab_quantize: 'sync',
  model_lab_refine: 'sync',
  model_lab_status: 'sync',
  model_log: 'sync',
  model_probe: 'async',
  model_set_active: 'sync',
  model_status: 'sync',
  models_directory: 'sync',
  models_list: 'sync',
  models_open_window: 'async',
  models_reveal: 'sync',
  network_probe: 'async',
  obs_budget: 'sync',
  obs_dashboard: 'sync',
  obs_metrics: 'sync',
  obs_spans: 'sync',
  obs_timeline: 'sync',
  ocr_download_tessdata: 'blocking',
  ocr_extract: 'blocking',
  ocr_install_tesseract: 'blocking',
  ocr_settings_save: 'sync',
  ocr_status: 'blocking',
  onboarding_apply: 'sync',
  onboarding_confirm: 'sync',
  onboarding_current: 'sync',
  onboarding_folders: 'sync',
  onboarding_preview: 'sync',
  onboarding_say: 'sync',
  onboarding_set_modes: 'sync',
  onboarding_set_paths: 'sync',
  onboarding_set_tools: 'sync',
  onboarding_set_whole_disk: 'sync',
  onboarding_start: 'sync',
  open_external: 'sync',
  permission_capabilities: 'sync',
  permission_set_approval: 'sync',
  permission_set_capability: 'sync',
  permission_set_executor: 'sync',
  permission_set_paths: 'sync',
  permission_set_whole_disk: 'sync',
  permission_settings: 'sync',
  phonon_probe: 'blocking',
  preflight_model: 'blocking',
  python_gate_audit: 'sync',
  python_gate_disable: 'sync',
  python_gate_discover: 'blocking',
  python_gate_enable: 'sync',
  python_gate_set_interpreter: 'blocking',
  python_gate_set_limits: 'sync',
  python_gate_status: 'sync',
  python_run: 'async',
  rag_add_file: 'blocking',
  rag_add_text: 'sync',
  rag_ask: 'sync',
  rag_auto_ingest: 'blocking',
  rag_embedding_cancel: 'sync',
  rag_embedding_download: 'sync',
  rag_embedding_status: 'sync',
  rag_feedback: 'sync',
  rag_index_folder: 'sync',
  rag_ingest_dir: 'blocking',
  rag_list: 'sync',
  rag_open_window: 'async',
  rag_reindex: 'blocking',
  rag_remove: 'sync',
  rag_reset_source_weights: 'sync',
  rag_search: 'blocking',
  rag_set_mode: 'sync',
  rag_set_source_weight: 'sync',
  rag_source_weights: 'sync',
  rag_stats: 'sync',
  rag_tune: 'sync',
  repo_files: 'async',
  resources_models: 'sync',
  runtime_check: 'blocking',
  runtime_delete: 'sync',
  runtime_install: 'async',
  runtime_list: 'sync',
  runtime_offers: 'sync',
  runtime_reveal: 'sync',
  runtime_set_active: 'sync',
  search_models: 'async',
  set_context: 'sync',
  set_profile_tier: 'sync',
  settings_export: 'sync',
  settings_get: 'sync',
  settings_import: 'sync',
  settings_reset: 'sync',
  settings_save: 'sync',
  shell_run: 'blocking',
  skill_allow: 'sync',
  skill_mcp_call: 'async',
  skill_mcp_start: 'async',
  skill_mcp_status: 'sync',
  skill_mcp_stop: 'sync',
  skill_python_run: 'async',
  skill_python_status: 'sync',
  skill_quarantine: 'sync',
  skill_quarantine_list: 'sync',
  skill_scan: 'blocking',
  skill_venv_create: 'async',
  skill_venv_delete: 'sync',
  skill_worker_call: 'async',
  skill_worker_start: 'async',
  skill_worker_status: 'sync',
  skill_worker_stop: 'sync',
  skills_allow: 'sync',
  skills_disable: 'sync',
  skills_enable: 'sync',
  skills_list: 'sync',
  skills_open: 'sync',
  skills_quarantine: 'sync',
  skills_read: 'sync',
  speech_studio_probe: 'blocking',
  start_model: 'async',
  stop_agent: 'sync',
  stop_generation: 'sync',
  stop_model: 'sync',
  tool_guides: 'sync',
  verification_status: 'sync',
  voice_audio_set: 'sync',
  voice_audio_settings: 'sync',
  voice_devices: 'blocking',
  voice_disable: 'sync',
  voice_enable: 'blocking',
  voice_hear: 'blocking',
  voice_hotkey_disable: 'sync',
  voice_hotkey_enable: 'sync',
  voice_hotkey_set: 'sync',
  voice_record_start: 'sync',
  voice_record_stop: 'blocking',
  voice_say: 'blocking',
  voice_status: 'sync',
  voice_theme_set: 'sync',
  voice_theme_settings: 'sync',
  whmcs_clear_credentials: 'sync',
  whmcs_settings_get: 'sync',
  whmcs_settings_save: 'sync',
  whmcs_test_connection: 'blocking',
  whmcs_web_open: 'sync',
  work_memory_clear: 'sync',
  work_memory_delete: 'sync',
  work_memory_list: 'sync',
  'память_сейчас': 'sync',} as const satisfies Record<CommandName, CommandKind>;
