#pragma once

// The experimentation client, held by Singleton<StatsigExperimentationSystem>. This form keeps the
// feature-gate text it was made from and has no service to ask yet.

#include <future>
#include <string>

namespace vel::services::experimentation {

class StatsigExperimentationSystem {
public:
    // The feature-gate JSON text; empty when the resource could not be read.
    explicit StatsigExperimentationSystem(std::string featureGates);
    StatsigExperimentationSystem(const StatsigExperimentationSystem&) = delete;
    StatsigExperimentationSystem& operator=(const StatsigExperimentationSystem&) = delete;

    // Completes when the service's answer has been processed; with no service, at once.
    std::future<void> refreshExperiments();

    const std::string& featureGates() const { return mFeatureGates; }

private:
    std::string mFeatureGates;
};

}  // namespace vel::services::experimentation
