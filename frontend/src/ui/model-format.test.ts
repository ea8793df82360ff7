import { describe, expect, it } from 'vitest';
import { formatGb, modelFamilyName, quantLabel } from './model-format';

describe('model file names', () => {
  it.each([
    ['Qwen3-8B-Q4_K_M.gguf', 'Qwen3-8B', 'Q4_K_M'],
    ['gemma-3-12b-it-q8_0.GGUF', 'gemma-3-12b-it', 'q8_0'],
    ['Meta-Llama-3.1-8B-Instruct-IQ4_XS.gguf', 'Meta-Llama-3.1-8B-Instruct', 'IQ4_XS'],
    ['model-BF16.gguf', 'model', 'BF16'],
    ['phi-4.gguf', 'phi-4', 'other'],
    ['Q4_K_M.gguf', 'Q4_K_M', 'Q4_K_M'],
    // the rest of the name after the quantisation part is not the family's
    ['Qwen3-30B-A3B-Q4_K_XL-00001-of-00002.gguf', 'Qwen3-30B-A3B', 'Q4_K_XL'],
    // every separator run before the quantisation is dropped
    ['mistral-7b_.-Q5_0.gguf', 'mistral-7b', 'Q5_0'],
    ['tinyllama.F16.gguf', 'tinyllama', 'F16'],
    ['tinyllama-f32.gguf', 'tinyllama', 'f32'],
    ['bert-fp16', 'bert', 'fp16'],
    ['bert-FP32.gguf', 'bert', 'FP32'],
    // a bare Q with digits counts; "IQ" needs its "_" part
    ['llama-Q8.gguf', 'llama', 'Q8'],
    ['llama-IQ2.gguf', 'llama-I', 'Q2'],
    // only separators before the match: the whole name stays
    ['-_Q4_0.gguf', '-_Q4_0', 'Q4_0'],
    // only a final ".gguf" is an extension
    ['weights.gguf.bak', 'weights.gguf.bak', 'other'],
  ])('%s → family %s, quantisation %s', (file, family, quant) => {
    expect(modelFamilyName(file)).toBe(family);
    expect(quantLabel(file)).toBe(quant);
  });
});

describe('formatGb', () => {
  it.each([
    [5_368_709_120, '5.00 ГБ'],
    [0, '0.00 ГБ'],
    [1_610_612_736, '1.50 ГБ'],
    [1, '0.00 ГБ'],
    [5_000_000_000, '4.66 ГБ'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(formatGb(bytes)).toBe(text);
  });
});
