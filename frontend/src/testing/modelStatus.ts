import type { ModelStatus } from '../core/commands';

/** The status of a model that is not running, as the core answers it. */
export const stoppedModel: ModelStatus = {
  running: false,
  recipe: null,
  kv_cache: null,
  context: null,
  tok_s: null,
  verified: false,
  full_gpu: false,
  gpu_layers: null,
  total_layers: null,
  device: null,
  flash_attn: false,
  runtime: null,
  runtime_note: null,
  error: null,
  port: null,
};
