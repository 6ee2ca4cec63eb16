#pragma once
// The data journal's word on the jobs of the task list. A job that was cut
// short when the program last ended comes back needing attention; once a
// maintenance run has settled the data operations it left in the journal
// (finished them or put them back), its entry says what became of them, as
// the journal says it now: completed where all of them went through,
// incomplete where any was undone. A job whose operations the journal still
// holds open keeps asking for attention.
#include "data/journal/DataTransferGroup.hpp"
#include "records/ContainerMountInspection.hpp"

#include <functional>
#include <string>
#include <vector>

namespace moorwick {

class MigrationJob;
class MigrationTaskCenter;

namespace interrupted_data_jobs {

// Which journal records belong to a job (its id, claims, start and running time).
DataTaskRecoveryScope scope(const MigrationJob& job);

// A cut-short job and the operations of the journal it left open.
struct Unsettled {
    std::string jobID;
    std::vector<DataTransferRecord> operations;
};

// Before a maintenance run: every cut-short job of the center with the
// records of the journal it claims that are still open. The journal is read
// only when the center holds such a job.
std::vector<Unsettled> unsettled(const MigrationTaskCenter& center,
                                 const std::function<ContainerMountInspection()>& readJournal);

// After the run: each of those jobs whose operations the journal now holds
// settled takes their outcome; the others are left as they are.
void settle(MigrationTaskCenter& center, const std::vector<Unsettled>& before, const ContainerMountInspection& journal);

}  // namespace interrupted_data_jobs
}  // namespace moorwick
