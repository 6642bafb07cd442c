/*
 * Checks the `Db` wrapper against real SQLite files that live in a temporary directory made for
 * each test. Operations return `std::expected`, so a test compares either the complete row set or
 * the exact error sentence, and a changed wording counts as a failure. Descriptor counts taken
 * around failing calls and around a backup show that nothing stays open. Where a result must be
 * visible outside the connection under test, the `sqlite3` command-line shell reads the file from
 * its own process, so that program has to be installed.
 */
#include "common/sqlite.h"
#include "tests/support/shell_run.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using common::sqlite::Db;
using common::sqlite::Rows;

namespace {

// The iterator that lists the folder holds a descriptor itself and is counted too. That adds the
// same amount to each result, so only the difference between two counts means anything.
std::size_t open_fd_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// A file that cannot be opened reads as empty text, so comparing with non-empty content also fails
// when the file is gone.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the trailing X characters in place, so the template has to be a
    // writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "qm-sqlite-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Connections are locals of the test bodies and are closed by the time this runs, so no open
  // database is removed here.
  void TearDown() override { fs::remove_all(dir_); }

  Db open_db(const std::string& name = "test.sqlite3") {
    auto db = Db::open(dir_ / name);
    // The ASSERT macros leave a function with a plain `return;`, which does not compile in one
    // that returns a `Db`, so this check has to be an EXPECT.
    EXPECT_TRUE(db.has_value()) << db.error();
    // `Db` cannot be copied. The move takes the handle and leaves null behind in the local
    // `expected`, so the connection keeps a single owner.
    return std::move(*db);
  }

  fs::path dir_;
};

TEST_F(SqliteTest, OpenCreatesTheFileWithTheConnectionSettings) {
  const fs::path file = dir_ / "new.sqlite3";
  ASSERT_FALSE(fs::exists(file));
  auto db = Db::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(file));
  // An `expected` equals a plain `Rows` only when it holds a value and the values match, so a
  // failed query fails this comparison without a separate check.
  EXPECT_EQ(db->query("PRAGMA journal_mode"), Rows({{"delete"}}));
  EXPECT_EQ(db->query("PRAGMA synchronous"), Rows({{"2"}}));  // FULL
  EXPECT_EQ(db->query("PRAGMA foreign_keys"), Rows({{"1"}}));

  ASSERT_TRUE(db->exec("CREATE TABLE parent(id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db->exec("CREATE TABLE child(parent TEXT REFERENCES parent(id))"));
  auto orphan = db->exec("INSERT INTO child VALUES ('none')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

TEST_F(SqliteTest, OpenFailuresGiveSqliteMessageAndLeakNothing) {
  { std::ofstream(dir_ / "garbage") << std::string(4096, 'x'); }
  // SQLite creates a missing file but not a missing folder, and 4096 bytes of 'x' carry no
  // database header. The last path is built with an explicit length of 3, because a plain literal
  // would end at the NUL and name the file "a".
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir_ / "missing" / "db.sqlite3", "unable to open database file"},
      {dir_ / "garbage", "file is not a database"},
      {fs::path(std::string("a\0b", 3)), "nul byte found in provided data at position: 1"},
  };
  for (const auto& c : cases) {
    // The count is taken anew for each case, so a descriptor left open is reported with the path
    // that caused it.
    const auto before = open_fd_count();
    auto db = Db::open(c.path);
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error(), c.error) << c.path;
    EXPECT_EQ(open_fd_count(), before) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SqliteTest, ColumnsComeBackAsText) {
  Db db = open_db();
  // With "41" bound, `typeof` answers "text" while `?1 + 1` still gives 42, because SQLite
  // converts text in arithmetic. In the blob 61 FF 62 E2 82 the lone FF and the cut-off sequence
  // E2 82 each become one replacement character. The expected literal is split before "b" because
  // a hex escape would otherwise take that letter as another digit.
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    Rows rows;
  } cases[] = {
      {"SELECT NULL, 1, 2.5, 'x'", {}, {{"", "1", "2.5", "x"}}},
      {"SELECT ?1", {"41"}, {{"41"}}},
      {"SELECT typeof(?1), ?1 + 1", {"41"}, {{"text", "42"}}},
      // A placeholder beyond the parameters stays NULL.
      {"SELECT ?1, ?2 IS NULL", {"a"}, {{"a", "1"}}},
      // Text is read up to its first NUL byte, and invalid UTF-8 is replaced.
      {"SELECT 'a' || char(0) || 'b'", {}, {{"a"}}},
      {"SELECT CAST(X'61FF62E282' AS TEXT)", {}, {{"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}}},
      {"SELECT 1 UNION ALL SELECT 2", {}, {{"1"}, {"2"}}},
      {"SELECT 1 WHERE 0", {}, {}},
  };
  for (const auto& c : cases) {
    auto rows = db.query(c.sql, c.params);
    ASSERT_TRUE(rows) << c.sql << ": " << rows.error();
    EXPECT_EQ(*rows, c.rows) << c.sql;
  }
}

TEST_F(SqliteTest, StatementErrors) {
  Db db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x TEXT)"));
  // The explicit lengths keep the NUL bytes inside the strings. The INSERT text is 26 characters
  // long, so its NUL sits at index 26, and "ab" puts the other one at index 2. `SELECT ?` has one
  // position, so binding the second text is what goes out of range.
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::string error;
  } cases[] = {
      {"", {}, "Empty SQL statement"},
      {"   \n\t", {}, "Empty SQL statement"},
      {"-- only a comment", {}, "Empty SQL statement"},
      {"/* only a comment */", {}, "Empty SQL statement"},
      {"SELECT * FROM missing", {}, "no such table: missing"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT ?", {"a", "b"}, "column index out of range"},
      {std::string("INSERT INTO t VALUES ('a')\0", 27), {}, "nul byte found in provided data at position: 26"},
      {"INSERT INTO t VALUES (?)", {std::string("ab\0c", 4)}, "nul byte found in provided data at position: 2"},
  };
  for (const auto& c : cases) {
    const auto before = open_fd_count();
    auto rows = db.query(c.sql, c.params);
    ASSERT_FALSE(rows) << c.sql;
    EXPECT_EQ(rows.error(), c.error) << c.sql;
    // The same statement goes through `exec` as well, which must report the identical sentence.
    auto changes = db.exec(c.sql, c.params);
    ASSERT_FALSE(changes) << c.sql;
    EXPECT_EQ(changes.error(), c.error) << c.sql;
    EXPECT_EQ(open_fd_count(), before);
  }
  // The NUL refusals happened before SQLite saw the statements.
  EXPECT_EQ(db.query("SELECT count(*) FROM t"), Rows({{"0"}}));
  // A failed statement leaves its message as the connection's current error.
  ASSERT_FALSE(db.query("SELECT * FROM missing"));
  EXPECT_EQ(db.error(), "no such table: missing");
}

TEST_F(SqliteTest, OnlyTheFirstStatementRuns) {
  Db db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE a(x); CREATE TABLE b(x)"));
  // Both tables are in the text passed to `exec`, so a missing "b" in the schema shows that the
  // rest was ignored and not reported as an error.
  EXPECT_EQ(db.query("SELECT name FROM sqlite_master ORDER BY name"), Rows({{"a"}}));
}

TEST_F(SqliteTest, ExecReturnsTheChangeCount) {
  Db db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(k TEXT, v TEXT)"));
  EXPECT_EQ(db.exec("INSERT INTO t VALUES (?, ?)", {"a", "1"}), 1);
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('b', '1'), ('c', '2')"));
  // Without a WHERE clause the update touches the row "a" and the two rows "b" and "c", which
  // makes 3.
  EXPECT_EQ(db.exec("UPDATE t SET v = ?", {"9"}), 3);
  // A statement that changes nothing leaves the previous count.
  EXPECT_EQ(db.exec("SELECT * FROM t"), 3);
  // A DELETE that matches no row still completes as a delete and sets the count to 0, unlike the
  // SELECT above it.
  EXPECT_EQ(db.exec("DELETE FROM t WHERE k = ?", {"z"}), 0);
}

TEST_F(SqliteTest, VersionIsTheLibraryVersion) {
  // The shell prints its version first and more text after a space, so only the part before the
  // first space is compared. The test needs a shell of the same version as the linked library.
  const std::string shell = qm_testing::run_shell("sqlite3 --version").output;
  ASSERT_FALSE(shell.empty());
  EXPECT_EQ(shell.substr(0, shell.find(' ')), Db::version());
}

TEST_F(SqliteTest, BackupMakesAVerifiedCopy) {
  Db db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT)"));
  // 500 values of 200 bytes are about 100,000 bytes, more than one database page can hold, so the
  // copy has to carry over several pages.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (?, ?)", {std::to_string(i), std::string(200, 'v')}));
  }
  const fs::path copy = dir_ / "backup.sqlite3";
  // The source connection is already open here and stays open, so equal counts mean that the
  // backup closed whatever it opened.
  const auto before = open_fd_count();
  auto done = db.backup_to(copy);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_EQ(qm_testing::run_shell("sqlite3 '" + copy.string() + "' 'PRAGMA integrity_check'").output, "ok\n");
  EXPECT_EQ(qm_testing::run_shell("sqlite3 '" + copy.string() + "' 'SELECT count(*) FROM t'").output, "500\n");
  auto reopened = Db::open(copy);
  ASSERT_TRUE(reopened);
  // Reads back a row from the end of the inserted range in full, so the content is compared and
  // not only the row count.
  EXPECT_EQ(reopened->query("SELECT v FROM t WHERE k = '499'"), Rows({{std::string(200, 'v')}}));
}

TEST_F(SqliteTest, BackupRefusesAnythingAtTheDestination) {
  Db db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
  const fs::path existing = dir_ / "existing";
  { std::ofstream(existing) << "keep me"; }
  const fs::path dangling = dir_ / "dangling";
  const fs::path link_target = dir_ / "target-of-dangling";
  // The target is never created, so a check that follows links would find nothing at this
  // destination and go on to write through the link.
  fs::create_symlink(link_target, dangling);
  const fs::path to_existing = dir_ / "link-to-existing";
  fs::create_symlink(existing, to_existing);
  fs::create_directory(dir_ / "folder");

  for (const fs::path& destination : {existing, dangling, to_existing, dir_ / "folder"}) {
    const auto before = open_fd_count();
    auto done = db.backup_to(destination);
    ASSERT_FALSE(done) << destination;
    EXPECT_EQ(done.error(), "Backup destination already exists") << destination;
    EXPECT_EQ(open_fd_count(), before);
  }
  // An error alone would not show that the existing file was left as it was; its content has to be
  // intact too.
  EXPECT_EQ(read_file(existing), "keep me");
  EXPECT_FALSE(fs::exists(link_target)) << "the backup followed a dangling link";

  // Nothing exists at this path either, but its folder is missing, so the system's own message is
  // expected and not the refusal used above.
  auto missing_folder = db.backup_to(dir_ / "no-such-folder" / "copy");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "No such file or directory");
}

TEST_F(SqliteTest, TransactionCommitsTheBodyOrUndoesIt) {
  Db db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x TEXT)"));
  // The body's value travels through `transaction` unchanged, so 7 comes back only after the
  // commit has succeeded.
  auto committed = db.transaction([](Db& tx) -> std::expected<int, std::string> {
    if (auto r = tx.exec("INSERT INTO t VALUES ('kept')"); !r) return std::unexpected(r.error());
    return 7;
  });
  EXPECT_EQ(committed, 7);

  auto failed = db.transaction([](Db& tx) -> std::expected<int, std::string> {
    // The insert succeeds before the body refuses, so there is real work for the rollback to undo.
    if (auto r = tx.exec("INSERT INTO t VALUES ('dropped')"); !r) return std::unexpected(r.error());
    return std::unexpected("Body refused.");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Body refused.");
  EXPECT_EQ(db.query("SELECT x FROM t"), Rows({{"kept"}}));
  // A plain query after the rollback shows that the connection is still usable.
  EXPECT_EQ(db.query("SELECT 1"), Rows({{"1"}}));
}

TEST_F(SqliteTest, NestedTransactionUndoesOnlyItsOwnWork) {
  Db db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x TEXT)"));
  using Result = std::expected<void, std::string>;
  // Turns the change count of `exec` into a result without a value, so the bodies below can return
  // it directly.
  auto insert = [](Db& tx, const std::string& value) -> Result {
    if (auto r = tx.exec("INSERT INTO t VALUES (?)", {value}); !r) return std::unexpected(r.error());
    return {};
  };

  // Inner failure, outer success: only the inner row is gone.
  auto outer = db.transaction([&](Db& tx) -> Result {
    if (auto r = insert(tx, "outer"); !r) return r;
    // `tx` is the same connection with a transaction already open, so this call sets a savepoint
    // instead of starting a second transaction.
    auto inner = tx.transaction([&](Db& nested) -> Result {
      if (auto r = insert(nested, "inner"); !r) return r;
      return std::unexpected("Inner refused.");
    });
    // The outer body only looks at the inner error and does not return it, which is why the outer
    // transaction still commits.
    EXPECT_EQ(inner, Result(std::unexpect, "Inner refused."));
    // The same savepoint name is used again after the first one was undone, and this time its row
    // has to stay.
    auto second = tx.transaction([&](Db& nested) { return insert(nested, "second"); });
    EXPECT_TRUE(second);
    return {};
  });
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(db.query("SELECT x FROM t ORDER BY rowid"), Rows({{"outer"}, {"second"}}));

  // Inner success, outer failure: everything is gone.
  auto undone = db.transaction([&](Db& tx) -> Result {
    // Success here only releases the savepoint. The row still depends on the outer transaction, so
    // the count below stays at the 2 rows committed earlier.
    EXPECT_TRUE(tx.transaction([&](Db& nested) { return insert(nested, "lost"); }));
    return std::unexpected("Outer refused.");
  });
  ASSERT_FALSE(undone);
  EXPECT_EQ(db.query("SELECT count(*) FROM t"), Rows({{"2"}}));
}

TEST_F(SqliteTest, FailingCommitRollsBackAndReturnsTheCommitError) {
  Db db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE parent(id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.exec(
      "CREATE TABLE child(p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  // Tells a failure at COMMIT from one at BEGIN: in both cases an error comes back, but only the
  // first has run the body.
  bool body_ran = false;
  auto result = db.transaction([&](Db& tx) -> std::expected<std::string, std::string> {
    body_ran = true;
    // Accepted now, refused when the deferred key is checked at COMMIT.
    if (auto r = tx.exec("INSERT INTO child VALUES ('nobody')"); !r) return std::unexpected(r.error());
    // This value is dropped, because the commit fails after the body has returned and its error
    // takes the place of the result.
    return "body value";
  });
  EXPECT_TRUE(body_ran);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "FOREIGN KEY constraint failed");
  // SQLite keeps the transaction open when a deferred key makes COMMIT fail, so the row disappears
  // only through the rollback that follows.
  EXPECT_EQ(db.query("SELECT count(*) FROM child"), Rows({{"0"}}));
  // The connection is back in autocommit mode: a new transaction opens a real one.
  EXPECT_TRUE(db.transaction([](Db& tx) { return tx.exec("INSERT INTO parent VALUES ('a')"); }));
  // A separate process sees only committed data, so finding the row proves that the second
  // transaction was a real one and not a savepoint left pending.
  EXPECT_EQ(qm_testing::run_shell("sqlite3 '" + (dir_ / "test.sqlite3").string() + "' 'SELECT id FROM parent'").output,
            "a\n");
}

TEST_F(SqliteTest, FailingBeginSkipsTheBody) {
  const fs::path file = dir_ / "locked.sqlite3";
  Db db = open_db("locked.sqlite3");
  ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
  // Another connection holds the write lock past the busy timeout.
  Db other = open_db("locked.sqlite3");
  // IMMEDIATE takes the write lock at once, without waiting for a first write. The BEGIN IMMEDIATE
  // on `db` then waits out its 5000 ms busy timeout, so this test takes about five seconds.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  bool body_ran = false;
  auto result = db.transaction([&](Db&) -> std::expected<void, std::string> {
    body_ran = true;
    return {};
  });
  EXPECT_FALSE(body_ran);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "database is locked");
  ASSERT_TRUE(other.exec("ROLLBACK"));
}

}  // namespace
