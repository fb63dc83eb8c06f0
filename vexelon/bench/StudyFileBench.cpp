// Study file against SQLite on the same work: components created (each one
// durable), looked up by name and deleted, at 5,000 and 50,000 entries, beside
// SQLite rows of the same sizes inserted, looked up and deleted one
// transaction each in WAL mode with synchronous=FULL (every commit synced, as
// every study file step is). A plain timed program:
//
//   bench_study_file [folder (default /tmp)] [data bytes (default 1024)]
//
// Then the open that rebuilds a directory whose names all share one hash,
// beside distinct names (the ratio should stay near 1).
//
// Results depend on the folder's file system (tmpfs syncs for free).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "vexelon/VqkFF/ComponentDirectory.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string Name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "1.2.840.10008.%08d.xml", i);
  return name;
}

void Report(const char* what, int n, double seconds) {
  std::printf("  %-34s %8d in %7.3f s  %10.0f /s\n", what, n, seconds, n / seconds);
}

void StudyFile(const std::string& folder, int entries, int lookups, int deletes, size_t bytes) {
  const std::string path = folder + "/bench.vqk";
  std::remove(path.c_str());
  const std::vector<uint8_t> data(bytes, 0x5A);
  ComponentDirectory dir;
  dir.Open(path.c_str(), 0x102);
  auto start = Clock::now();
  for (int i = 0; i < entries; ++i) {
    VqkComponentPtr c = dir.Create(Name(i).c_str(), VqkComponent::TypeImage, static_cast<long>(bytes), false);
    std::memcpy(c->MappedRegion(), data.data(), bytes);
    c->Sync(static_cast<long>(bytes));
  }
  Report("study file: create + write + sync", entries, Seconds(start));
  std::mt19937 random(7);
  start = Clock::now();
  SDirInfo entry;
  int found = 0;
  for (int i = 0; i < lookups; ++i) found += dir.Find(entry, Name(random() % entries).c_str(), 1, 0) == 0;
  Report("study file: look-up by name", lookups, Seconds(start));
  if (found != lookups) std::printf("  (only %d found)\n", found);
  start = Clock::now();
  for (int i = 0; i < deletes; ++i) dir.DeleteComponent(Name(i * (entries / deletes)).c_str(), 1);
  Report("study file: delete", deletes, Seconds(start));
  dir.Close();
  std::remove(path.c_str());
}

// Names that all share one directory hash: the two-character blocks "AQ"
// and "BA" add the same amount to the hash, so sequences of them collide,
// except where the hash's folding separates them; the largest class of
// 16-block names is taken.
std::vector<std::string> CollidingNames(size_t wanted) {
  std::map<uint32_t, std::vector<std::string>> byHash;
  for (uint32_t bits = 0; bits < (1u << 16); ++bits) {
    std::string name;
    for (int block = 0; block < 16; ++block) name += (bits >> block) & 1 ? "BA" : "AQ";
    byHash[ComponentNameHash(name.c_str())].push_back(name);
  }
  std::vector<std::string> names;
  for (auto& entry : byHash)
    if (entry.second.size() > names.size()) names.swap(entry.second);
  if (names.size() > wanted) names.resize(wanted);
  return names;
}

// The open that rebuilds a directory (state 2 left by a stopped rename) of
// n components whose names share one hash, beside the same with distinct
// names: the cost must not depend on the names.
double RebuildingOpen(const std::string& folder, const std::vector<std::string>& names) {
  const std::string path = folder + "/rebuild.vqk";
  std::remove(path.c_str());
  {
    ComponentDirectory dir;
    dir.Open(path.c_str(), 0x102);
    for (const std::string& name : names) dir.Create(name.c_str(), 2, 16, false);
    dir.Header().State(2);
    dir.SyncHeader();
  }
  const auto start = Clock::now();
  ComponentDirectory dir;
  dir.Open(path.c_str(), 2);
  const double seconds = Seconds(start);
  dir.Close();
  std::remove(path.c_str());
  return seconds;
}

void CollidingNamesOpen(const std::string& folder) {
  for (size_t n : {400, 1000}) {
    const std::vector<std::string> colliding = CollidingNames(n);
    std::vector<std::string> distinct;
    for (size_t i = 0; i < colliding.size(); ++i) distinct.push_back(Name(static_cast<int>(i)));
    const double same = RebuildingOpen(folder, colliding);
    const double other = RebuildingOpen(folder, distinct);
    std::printf("  rebuilding open, %4zu names of one hash %7.3f s, distinct %7.3f s, ratio %5.2f\n",
                colliding.size(), same, other, same / other);
  }
}

void Sql(sqlite3* db, const char* statement) {
  char* error = nullptr;
  if (sqlite3_exec(db, statement, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::exit(1);
  }
}

void Sqlite(const std::string& folder, int entries, int lookups, int deletes, size_t bytes) {
  const std::string path = folder + "/bench.sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Sql(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  Sql(db, "CREATE TABLE c (name TEXT PRIMARY KEY, type INTEGER, data BLOB)");
  const std::vector<uint8_t> data(bytes, 0x5A);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO c VALUES (?, 1, ?)", -1, &insert, nullptr);
  auto start = Clock::now();
  for (int i = 0; i < entries; ++i) {
    const std::string name = Name(i);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, data.data(), static_cast<int>(bytes), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  Report("sqlite WAL FULL: insert", entries, Seconds(start));
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT length(data) FROM c WHERE name = ? AND type = 1", -1, &select, nullptr);
  std::mt19937 random(7);
  start = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    const std::string name = Name(random() % entries);
    sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(select);
    sqlite3_reset(select);
  }
  Report("sqlite WAL FULL: look-up by name", lookups, Seconds(start));
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM c WHERE name = ?", -1, &remove, nullptr);
  start = Clock::now();
  for (int i = 0; i < deletes; ++i) {
    const std::string name = Name(i * (entries / deletes));
    sqlite3_bind_text(remove, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(remove);
    sqlite3_reset(remove);
  }
  Report("sqlite WAL FULL: delete", deletes, Seconds(start));
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(remove);
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const size_t bytes = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 1024;
  TestSupport::LogCapture quiet;  // the study file's debug lines stay out of the report
  std::printf("directory rebuilt at open in %s\n", folder.c_str());
  CollidingNamesOpen(folder);
  for (int entries : {5000, 50000}) {
    std::printf("%d entries of %zu bytes in %s\n", entries, bytes, folder.c_str());
    StudyFile(folder, entries, 10000, 1000, bytes);
    Sqlite(folder, entries, 10000, 1000, bytes);
  }
  return 0;
}
