// Study file against SQLite on the same disk, through the study file's own
// lock and transaction layer (VqkFF, TransactionGuard), beside SQLite with
// synchronous=FULL (every commit synced, as every study file commit is) in
// WAL mode and, for commits, in rollback-journal mode. A plain timed program:
//
//   bench_study_file [folder (default /tmp)] [rounds (default 3)] [commits (default 500)]
//                    [append MiB (default 200)] [grow MiB (default 64)]
//
// Cases, each timed once per round, the two contenders taking turns (which
// one goes first alternates by round); the medians of the rounds and their
// ratio (higher is better for the study file: rates study file / SQLite,
// times SQLite / study file) are printed at the end:
//   commits      one 4 KB component created, written and committed per
//                transaction (SQLite: one 4 KB row inserted per transaction,
//                WAL and rollback journal)
//   reads        components read back by name under the lock (SQLite: a
//                select by primary key)
//   first reads  the first reads by name after the file (the database) was
//                closed and opened again, each lookup and read in one holding
//                of the lock (SQLite: one read transaction per select); the
//                open itself is timed apart, and the two together (SQLite
//                opens lazily: its first statement reads the schema, so it
//                is prepared inside the first reads' time)
//   append       one component written in 1 MiB appends, each committed
//                through Sync(n) (SQLite: 1 MiB rows, one transaction each)
//   append used  the same, each append declared by UsedSize(n) and made
//                durable by the commit
//   grow         the same where the size is not known in advance: the
//                component grown by 1 MiB before each append; the file's size
//                over the data is printed beside it (SQLite: one blob grown
//                by 1 MiB per transaction)
//   rename       20 components of 1 MiB each renamed once, the time per
//                rename and how much the file grew (SQLite: 1 MiB rows, one
//                UPDATE of the name per transaction; the database and its
//                write-ahead log together, before the close checkpoints it)
// and the open that rebuilds a directory whose names all share one hash,
// beside distinct names (the ratio should stay near 1).
//
// Every component (row) holds its own bytes, and what the reads return is
// summed the same way for both: the sums must agree, or the bench stops.
// Both files are written, closed and reopened alike, so both are read from
// the page cache.
//
// Results depend on the folder's file system (tmpfs syncs for free) and on
// how busy the machine is: read the load printed at the start and the end.
#include <ace/Log_Msg.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vexelon/VqkFF/ComponentDirectory.h"
#include "vexelon/VqkFF/iFileLock.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string Name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "1.2.840.10008.%08d.xml", i);
  return name;
}

// The bytes of component (row) i: its number at both ends, a byte of it
// between.
std::vector<uint8_t> Content(int i, size_t n) {
  std::vector<uint8_t> data(n, static_cast<uint8_t>(i * 37 + 11));
  const uint32_t stamp = static_cast<uint32_t>(i);
  std::memcpy(data.data(), &stamp, sizeof stamp);
  std::memcpy(data.data() + n - sizeof stamp, &stamp, sizeof stamp);
  return data;
}

// What a read returned, added to a sum both contenders keep alike.
uint64_t Digest(const uint8_t* bytes, size_t n) {
  if (n < 8) return n;
  uint32_t head = 0, tail = 0;
  std::memcpy(&head, bytes, sizeof head);
  std::memcpy(&tail, bytes + n - sizeof tail, sizeof tail);
  return (static_cast<uint64_t>(head) << 32 | tail) + n * 0x9E3779B9ull + bytes[n / 2];
}

constexpr size_t kCommitBytes = 4096;
constexpr long kMiB = 1 << 20;
constexpr int kLookups = 10000;
constexpr int kFirstLookups = 1000;
constexpr int kRenames = 20;

struct Settings {
  std::string folder = "/tmp";
  int rounds = 3;
  int commits = 500;
  int appendMiB = 200;
  int growMiB = 64;
};

// Per case, the rate of each round.
struct Rates {
  std::vector<double> ours, sqlite;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

uint64_t FileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// --- study file ---

struct StudyFileRound {
  double commits = 0, reads = 0, firstReads = 0, openMs = 0, openAndFirstMs = 0, appendMBs = 0, appendUsedMBs = 0,
         growMBs = 0;
  double growFileOverData = 0;
  double renameMs = 0, renameGrowth = 0;
  uint64_t readSum = 0, firstReadSum = 0;
};

StudyFileRound StudyFile(const Settings& s) {
  StudyFileRound r;
  const std::string path = s.folder + "/bench.vqk";
  std::remove(path.c_str());
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < s.commits; ++i) contents.push_back(Content(i, kCommitBytes));
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    auto start = Clock::now();
    for (int i = 0; i < s.commits; ++i) {
      TransactionGuard guard(file, 1);
      VqkComponentPtr c = file.CreateComponent(Name(i).c_str(), VqkComponent::TypeImage, kCommitBytes, false);
      guard.Add(c);
      c->Write(contents[static_cast<size_t>(i)].data(), static_cast<long>(kCommitBytes));
      c->Sync(static_cast<long>(kCommitBytes));
      guard.Commit();
    }
    r.commits = s.commits / Seconds(start);

    std::mt19937 random(7);
    std::vector<uint8_t> back(kCommitBytes);
    start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
      TransactionGuard guard(file, 0);
      VqkComponentPtr c = file.OpenComponent(Name(static_cast<int>(random() % s.commits)).c_str(), 1);
      guard.Add(c);
      const long used = c->UsedSize();
      c->Read(back.data(), used);
      r.readSum += Digest(back.data(), static_cast<size_t>(used));
    }
    r.reads = kLookups / Seconds(start);
  }
  {
    // The first reads after an open.
    const auto opening = Clock::now();
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    r.openMs = Seconds(opening) * 1000;
    std::mt19937 random(11);
    std::vector<uint8_t> back(kCommitBytes);
    const auto start = Clock::now();
    for (int i = 0; i < kFirstLookups; ++i) {
      TransactionGuard guard(file, 0);
      VqkComponentPtr c = file.OpenComponent(Name(static_cast<int>(random() % s.commits)).c_str(), 1);
      guard.Add(c);
      const long used = c->UsedSize();
      c->Read(back.data(), used);
      r.firstReadSum += Digest(back.data(), static_cast<size_t>(used));
    }
    r.firstReads = kFirstLookups / Seconds(start);
    r.openAndFirstMs = Seconds(opening) * 1000;
  }
  std::remove(path.c_str());

  // Appends: the size is known, the component allocated once.
  const std::vector<uint8_t> chunk(static_cast<size_t>(kMiB), 0xA5);
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    const auto start = Clock::now();
    VqkComponentPtr c = file.CreateComponent("append", VqkComponent::TypeImage, s.appendMiB * kMiB, false);
    for (int i = 0; i < s.appendMiB; ++i) {
      TransactionGuard guard(file, 1);
      guard.Add(c);
      c->SeekAbsolute(i * kMiB);
      c->Write(chunk.data(), kMiB);
      c->Sync((i + 1) * kMiB);
      guard.Commit();
    }
    r.appendMBs = s.appendMiB * 1.048576 / Seconds(start);
  }
  std::remove(path.c_str());
  {
    // The same appends declared by UsedSize(n), made durable by the commit.
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    const auto start = Clock::now();
    VqkComponentPtr c = file.CreateComponent("append", VqkComponent::TypeImage, s.appendMiB * kMiB, false);
    for (int i = 0; i < s.appendMiB; ++i) {
      TransactionGuard guard(file, 1);
      guard.Add(c);
      c->SeekAbsolute(i * kMiB);
      c->Write(chunk.data(), kMiB);
      c->UsedSize((i + 1) * kMiB);
      guard.Commit();
    }
    r.appendUsedMBs = s.appendMiB * 1.048576 / Seconds(start);
  }
  std::remove(path.c_str());

  // Grow: each append first grows the component by 1 MiB.
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    const auto start = Clock::now();
    VqkComponentPtr c = file.CreateComponent("grow", VqkComponent::TypeImage, kMiB, false);
    for (int i = 0; i < s.growMiB; ++i) {
      TransactionGuard guard(file, 1);
      if (c->AllocatedSize() < (i + 1) * kMiB) file.Grow(c, (i + 1) * kMiB);
      guard.Add(c);
      c->SeekAbsolute(i * kMiB);
      c->Write(chunk.data(), kMiB);
      c->Sync((i + 1) * kMiB);
      guard.Commit();
    }
    r.growMBs = s.growMiB * 1.048576 / Seconds(start);
    r.growFileOverData = static_cast<double>(FileBytes(path)) / (static_cast<double>(s.growMiB) * kMiB);
  }
  std::remove(path.c_str());

  // Renames of 1 MiB components: the file's size before and after, closed.
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    for (int i = 0; i < kRenames; ++i) {
      TransactionGuard guard(file, 1);
      VqkComponentPtr c = file.CreateComponent(Name(i).c_str(), VqkComponent::TypeImage, kMiB, false);
      guard.Add(c);
      c->Write(chunk.data(), kMiB);
      c->Sync(kMiB);
      guard.Commit();
    }
  }
  const uint64_t before = FileBytes(path);
  {
    VqkFF file;
    file.Open(path.c_str(), 2);
    const auto start = Clock::now();
    for (int i = 0; i < kRenames; ++i)
      file.RenameComponent(Name(i).c_str(), Name(kRenames + i).c_str(), VqkComponent::TypeImage);
    r.renameMs = Seconds(start) * 1000 / kRenames;
  }
  r.renameGrowth =
      100.0 * (static_cast<double>(FileBytes(path)) - static_cast<double>(before)) / static_cast<double>(before);
  std::remove(path.c_str());
  return r;
}

// --- SQLite ---

void Sql(sqlite3* db, const char* statement) {
  char* error = nullptr;
  if (sqlite3_exec(db, statement, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::exit(1);
  }
}

void Step(sqlite3* db, sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_reset(statement);
}

sqlite3* OpenSqlite(const std::string& path, bool wal = true) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Sql(db, wal ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
              : "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
  Sql(db, "CREATE TABLE c (name TEXT PRIMARY KEY, type INTEGER, data BLOB)");
  return db;
}

void CloseSqlite(sqlite3* db, const std::string& path) {
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
}

struct SqliteRound {
  double commits = 0, journalCommits = 0, reads = 0, firstReads = 0, openMs = 0, openAndFirstMs = 0, appendMBs = 0,
         growMBs = 0;
  double renameMs = 0, renameGrowth = 0;
  uint64_t readSum = 0, firstReadSum = 0;
};

double SqliteCommits(sqlite3* db, int commits) {
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < commits; ++i) contents.push_back(Content(i, kCommitBytes));
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO c VALUES (?, 1, ?)", -1, &insert, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < commits; ++i) {
    const std::string name = Name(i);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, contents[static_cast<size_t>(i)].data(), static_cast<int>(kCommitBytes),
                      SQLITE_STATIC);
    Step(db, insert);
  }
  const double rate = commits / Seconds(start);
  sqlite3_finalize(insert);
  return rate;
}

// Rows read by name: the rate, and the sum of what was read in `sum`. The
// statement is prepared inside the time: on a database just opened that is
// where SQLite reads its schema (first use).
double SqliteReads(sqlite3* db, int lookups, int commits, unsigned seed, uint64_t& sum) {
  std::mt19937 random(seed);
  std::vector<uint8_t> back(kCommitBytes);
  const auto start = Clock::now();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM c WHERE name = ? AND type = 1", -1, &select, nullptr);
  for (int i = 0; i < lookups; ++i) {
    const std::string name = Name(static_cast<int>(random() % commits));
    sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(select) == SQLITE_ROW) {
      const size_t n = static_cast<size_t>(sqlite3_column_bytes(select, 0));
      std::memcpy(back.data(), sqlite3_column_blob(select, 0), std::min(n, back.size()));
      sum += Digest(back.data(), std::min(n, back.size()));
    }
    sqlite3_reset(select);
  }
  const double rate = lookups / Seconds(start);
  sqlite3_finalize(select);
  return rate;
}

SqliteRound Sqlite(const Settings& s) {
  SqliteRound r;
  const std::string path = s.folder + "/bench.sqlite";
  sqlite3* db = OpenSqlite(path, false);
  r.journalCommits = SqliteCommits(db, s.commits);
  CloseSqlite(db, path);

  db = OpenSqlite(path);
  r.commits = SqliteCommits(db, s.commits);
  r.reads = SqliteReads(db, kLookups, s.commits, 7, r.readSum);
  sqlite3_close(db);
  // The first reads after an open.
  auto start = Clock::now();
  sqlite3_open(path.c_str(), &db);
  Sql(db, "PRAGMA synchronous=FULL;");
  r.openMs = Seconds(start) * 1000;
  r.firstReads = SqliteReads(db, kFirstLookups, s.commits, 11, r.firstReadSum);
  r.openAndFirstMs = Seconds(start) * 1000;
  CloseSqlite(db, path);
  sqlite3_stmt* insert = nullptr;

  db = OpenSqlite(path);
  const std::vector<uint8_t> chunk(static_cast<size_t>(kMiB), 0xA5);
  sqlite3_prepare_v2(db, "INSERT INTO c VALUES (?, 1, ?)", -1, &insert, nullptr);
  start = Clock::now();
  for (int i = 0; i < s.appendMiB; ++i) {
    const std::string name = Name(i);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, chunk.data(), static_cast<int>(kMiB), SQLITE_STATIC);
    Step(db, insert);
  }
  r.appendMBs = s.appendMiB * 1.048576 / Seconds(start);
  sqlite3_finalize(insert);
  CloseSqlite(db, path);

  // One blob grown by 1 MiB per transaction.
  db = OpenSqlite(path);
  Sql(db, "INSERT INTO c VALUES ('grow', 1, x'')");
  sqlite3_stmt* grow = nullptr;
  sqlite3_prepare_v2(db, "UPDATE c SET data = data || ? WHERE name = 'grow'", -1, &grow, nullptr);
  start = Clock::now();
  for (int i = 0; i < s.growMiB; ++i) {
    sqlite3_bind_blob(grow, 1, chunk.data(), static_cast<int>(kMiB), SQLITE_STATIC);
    Step(db, grow);
  }
  r.growMBs = s.growMiB * 1.048576 / Seconds(start);
  sqlite3_finalize(grow);
  CloseSqlite(db, path);

  // Renames of 1 MiB rows.
  db = OpenSqlite(path);
  sqlite3_prepare_v2(db, "INSERT INTO c VALUES (?, 1, ?)", -1, &insert, nullptr);
  for (int i = 0; i < kRenames; ++i) {
    const std::string name = Name(i);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, chunk.data(), static_cast<int>(kMiB), SQLITE_STATIC);
    Step(db, insert);
  }
  sqlite3_finalize(insert);
  Sql(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  const uint64_t before = FileBytes(path) + FileBytes(path + "-wal");
  sqlite3_stmt* rename = nullptr;
  sqlite3_prepare_v2(db, "UPDATE c SET name = ? WHERE name = ?", -1, &rename, nullptr);
  start = Clock::now();
  for (int i = 0; i < kRenames; ++i) {
    const std::string from = Name(i), to = Name(kRenames + i);
    sqlite3_bind_text(rename, 1, to.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(rename, 2, from.c_str(), -1, SQLITE_TRANSIENT);
    Step(db, rename);
  }
  r.renameMs = Seconds(start) * 1000 / kRenames;
  const double after = static_cast<double>(FileBytes(path) + FileBytes(path + "-wal"));
  r.renameGrowth = 100.0 * (after - static_cast<double>(before)) / static_cast<double>(before);
  sqlite3_finalize(rename);
  CloseSqlite(db, path);
  return r;
}

// --- colliding names ---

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
    // Made as the study file makes them: under the file lock, which the
    // directory's callers hold (without it every size check asks the file).
    ComponentDirectory dir;
    dir.Open(path.c_str(), 0x102);
    iFileLockScope lock(dir.FileLock());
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

std::string Load() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// The ratio is higher the better for the study file: rates ours / SQLite's,
// times (ms) SQLite's / ours.
void Row(const char* what, const char* unit, const std::vector<double>& ours, const std::vector<double>& sqlite) {
  const double a = Median(ours), b = Median(sqlite);
  const bool time = std::strcmp(unit, "ms") == 0;
  if (sqlite.empty())
    std::printf("  %-8s %12.2f %-10s %12s\n", what, a, unit, "-");
  else
    std::printf("  %-8s %12.2f %-10s %12.2f %-10s ratio %5.2f\n", what, a, unit, b, unit, time ? b / a : a / b);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  if (argc > 1) s.folder = argv[1];
  if (argc > 2) s.rounds = std::max(1, std::atoi(argv[2]));
  if (argc > 3) s.commits = std::max(1, std::atoi(argv[3]));
  if (argc > 4) s.appendMiB = std::max(1, std::atoi(argv[4]));
  if (argc > 5) s.growMiB = std::max(1, std::atoi(argv[5]));
  // The study file's warnings (hash matches of the colliding names) stay out
  // of the report; debug lines are off.
  ACE_Log_Msg::instance()->clr_flags(ACE_Log_Msg::STDERR);
  std::printf("study file beside SQLite WAL FULL in %s: %d rounds, %d commits of %zu bytes, %d MiB appended, "
              "%d MiB grown; load %s\n",
              s.folder.c_str(), s.rounds, s.commits, kCommitBytes, s.appendMiB, s.growMiB, Load().c_str());
  Rates commits, journalCommits, reads, firstReads, opens, openAndFirst, append, appendUsed, grow, growBlob, renames;
  std::vector<double> growOverhead, renameGrowth, sqliteRenameGrowth;
  for (int round = 0; round < s.rounds; ++round) {
    StudyFileRound ours;
    SqliteRound theirs;
    if (round % 2 == 0) {
      ours = StudyFile(s);
      theirs = Sqlite(s);
    } else {
      theirs = Sqlite(s);
      ours = StudyFile(s);
    }
    if (ours.readSum != theirs.readSum || ours.firstReadSum != theirs.firstReadSum) {
      std::fprintf(stderr, "round %d: the study file and SQLite read different bytes\n", round + 1);
      return 1;
    }
    std::printf("  round %d: commits %.1f/%.1f (journal %.1f) per s, reads %.0f/%.0f per s, first reads %.0f/%.0f "
                "per s, append %.1f (used %.1f)/%.1f MB/s, grow %.1f/%.1f MB/s (file %.2f x data)\n",
                round + 1, ours.commits, theirs.commits, theirs.journalCommits, ours.reads, theirs.reads,
                ours.firstReads, theirs.firstReads, ours.appendMBs, ours.appendUsedMBs, theirs.appendMBs,
                ours.growMBs, theirs.growMBs, ours.growFileOverData);
    commits.ours.push_back(ours.commits);
    commits.sqlite.push_back(theirs.commits);
    journalCommits.ours.push_back(ours.commits);
    journalCommits.sqlite.push_back(theirs.journalCommits);
    reads.ours.push_back(ours.reads);
    reads.sqlite.push_back(theirs.reads);
    firstReads.ours.push_back(ours.firstReads);
    firstReads.sqlite.push_back(theirs.firstReads);
    opens.ours.push_back(ours.openMs);
    opens.sqlite.push_back(theirs.openMs);
    openAndFirst.ours.push_back(ours.openAndFirstMs);
    openAndFirst.sqlite.push_back(theirs.openAndFirstMs);
    append.ours.push_back(ours.appendMBs);
    append.sqlite.push_back(theirs.appendMBs);
    appendUsed.ours.push_back(ours.appendUsedMBs);
    appendUsed.sqlite.push_back(theirs.appendMBs);
    grow.ours.push_back(ours.growMBs);
    grow.sqlite.push_back(theirs.appendMBs);
    growBlob.ours.push_back(ours.growMBs);
    growBlob.sqlite.push_back(theirs.growMBs);
    growOverhead.push_back(ours.growFileOverData);
    renames.ours.push_back(ours.renameMs);
    renames.sqlite.push_back(theirs.renameMs);
    renameGrowth.push_back(ours.renameGrowth);
    sqliteRenameGrowth.push_back(theirs.renameGrowth);
  }
  std::printf("medians of %d rounds   study file              SQLite WAL FULL (journal: rollback FULL)\n", s.rounds);
  Row("commits", "/s", commits.ours, commits.sqlite);
  Row("journal", "/s", journalCommits.ours, journalCommits.sqlite);
  Row("reads", "/s", reads.ours, reads.sqlite);
  Row("1st read", "/s", firstReads.ours, firstReads.sqlite);
  Row("open", "ms", opens.ours, opens.sqlite);
  Row("open+1st", "ms", openAndFirst.ours, openAndFirst.sqlite);
  Row("append", "MB/s", append.ours, append.sqlite);
  Row("app used", "MB/s", appendUsed.ours, appendUsed.sqlite);
  Row("grow", "MB/s", grow.ours, grow.sqlite);
  Row("grow blb", "MB/s", growBlob.ours, growBlob.sqlite);
  std::printf("  grow: file %.2f x its data (median)\n", Median(growOverhead));
  Row("rename", "ms", renames.ours, renames.sqlite);
  std::printf("  rename: %d renames of 1 MiB components grew the file by %.1f %% (SQLite: %.1f %%, median)\n", kRenames,
              Median(renameGrowth), Median(sqliteRenameGrowth));
  std::printf("directory rebuilt at open in %s\n", s.folder.c_str());
  CollidingNamesOpen(s.folder);
  std::printf("load at the end %s\n", Load().c_str());
  return 0;
}
