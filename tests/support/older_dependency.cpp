// Stands in for a library that libsndfile depends on, at a version older
// than the one libsndfile was built against (a partial upgrade): it lacks
// dependency_function_added_later, which sndfile_needing_more.cpp calls.
extern "C" int dependency_function_present_all_along() { return 0; }
