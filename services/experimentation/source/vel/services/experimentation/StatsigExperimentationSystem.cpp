#include <vel/services/experimentation/StatsigExperimentationSystem.h>

#include <utility>

namespace vel::services::experimentation {

StatsigExperimentationSystem::StatsigExperimentationSystem(std::string featureGates)
    : mFeatureGates(std::move(featureGates)) {}

std::future<void> StatsigExperimentationSystem::refreshExperiments() {
    std::promise<void> done;
    done.set_value();
    return done.get_future();
}

}  // namespace vel::services::experimentation
