// Connects the subsystems at start-up: the lower subsystems declare the
// interfaces they need of higher ones, and this file fills them in.
namespace tessary {

void wireSubsystems() {}

}  // namespace tessary
