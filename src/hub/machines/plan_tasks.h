// The task kinds of plans that install and enroll the alert tool and add
// and remove cron checks. Call once at start-up.
#pragma once

namespace tessary::machines {

void registerPlanTasks();

}  // namespace tessary::machines
