#pragma once
// Placeholder: the model lab is not in this build; only its state object.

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
