// A data root, tools folder and models folder of a test's own, whose
// llama.cpp build is the fake llama-server (or, for a benchmark, a real one),
// and the program behind a wrapper that points it at them.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';

// `server`: the server program (default: the fake built beside the program);
// `model`: a model file to use (default: the smallest GGUF file); `context`:
// the recipe's context; `env`: more variables for the program (and so for
// the server it starts).
export function modelFixture(binary, { server, model, context = 16384, env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kelno-model-'));
  mkdirSync(join(dir, 'tools', 'llama'), { recursive: true });
  symlinkSync(server ? resolve(server) : join(dirname(binary), 'fake_llama_server'),
    join(dir, 'tools', 'llama', 'llama-server'));
  mkdirSync(join(dir, 'models'));
  const modelFile = join(dir, 'models', 'tiny.gguf');
  if (model) {
    symlinkSync(resolve(model), modelFile);
  } else {
    // The smallest GGUF file: the magic, version 3, no tensors, no metadata.
    writeFileSync(modelFile, Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16)]));
  }
  const recipe = { name: 'Tiny', file: 'tiny.gguf', kv_cache: 'q8_0', context, verified: false };
  const profiles = {};
  for (const tier of ['T1', 'T2', 'T3', 'T4', 'T5']) profiles[tier] = { tier, llm: 'x', recipes: [recipe] };
  mkdirSync(join(dir, 'appdata', 'Kelno'), { recursive: true });
  writeFileSync(join(dir, 'appdata', 'Kelno', 'recipes.json'), JSON.stringify({
    llama_cpp: { repo: 'r', release: 'b1', asset_windows: 'w', asset_cudart: 'c', license: 'MIT' },
    profiles,
  }));
  const extra = Object.entries(env).map(([k, v]) => `${k}="${v}" `).join('');
  const wrapper = join(dir, 'kelno');
  writeFileSync(wrapper, `#!/bin/sh
${extra}APPDATA="${join(dir, 'appdata')}" KELNO_BIN_DIR="${join(dir, 'tools')}" KELNO_MODELS_DIR="${join(dir, 'models')}" \\
  exec "${binary}" "$@"
`, { mode: 0o755 });
  return { dir, model: modelFile, wrapper };
}

// The running processes whose command line holds `arg`, each with its
// command line; with `environ`, only those whose environment holds that
// entry (other test files may run the same program at the same time).
export function processesWith(arg, environ) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;  // gone meanwhile
    }
    if (!args.includes(arg)) continue;
    if (environ !== undefined) {
      try {
        if (!readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(environ)) continue;
      } catch {
        continue;  // gone meanwhile
      }
    }
    found.push({ pid: Number(entry), args });
  }
  return found;
}
