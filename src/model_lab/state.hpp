#pragma once
// The model lab's jobs as the application holds them. The quantize and refine
// jobs are not in this build yet; the header reader and the model summary are
// (model_lab/gguf.hpp, model_lab/gguf_summary.hpp).

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelno::model_lab {

struct LabJob;  // a quantize or refine job

struct ModelLabState {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<LabJob>> jobs;  // by job id
};

}  // namespace kelno::model_lab
