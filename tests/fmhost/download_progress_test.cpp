// The download-progress view: which updates it takes, its byte sums and speeds, and the
// inbox that carries the loaders' updates to the main actor in order.
#include "fm-executor/download_progress.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/concurrency/main_actor.h"

namespace corlith {
namespace {

using Clock = MLXDownloadProgress::Clock;
using Update = DownloadProgressUpdate;

// A view whose clock the test moves.
struct View {
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'000'000));
  // The clock lambda holds this View's address, so a View has to stay where it was built; a copy
  // would go on reading the first one's `now`.
  MLXDownloadProgress progress{[this] { return now; }};
  // `seconds` is a step from the previous call, not a time since the start: steps of 0, 1 and 1
  // put the third update two seconds after the first. The clock moves before the update is
  // applied, so the update is taken in at the new time.
  void at(double seconds, const Update& u) {
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    progress.apply(u);
  }
};

TEST(DownloadProgress, OneUpdateShowsOneDownloadWithoutSpeed) {
  View v;
  v.at(0, Update::progress("m", "L1", 0.5, 500, 1000));  // before any start: ignored
  EXPECT_TRUE(v.progress.activeDownloads().empty());
  v.at(0, Update::started("m", "L1"));
  EXPECT_TRUE(v.progress.activeDownloads().empty());  // no download before its first progress
  v.at(1, Update::progress("m", "L1", 0.5, 500, 1000));
  auto downloads = v.progress.activeDownloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].id(), "m");
  EXPECT_EQ(downloads[0].fractionCompleted, 0.5);
  EXPECT_EQ(downloads[0].completedBytes, 500);
  EXPECT_EQ(downloads[0].totalBytes, 1000);
  // The start is the time of the first progress, not of the `started` update one second earlier.
  EXPECT_EQ(downloads[0].startedAt, v.now);
  // A single sample spans no time to divide by, so the speed is absent rather than zero.
  EXPECT_FALSE(downloads[0].throughputBytesPerSecond);
  EXPECT_EQ(v.progress.fractionCompleted(), 0.5);
  EXPECT_FALSE(v.progress.throughputBytesPerSecond());
}

TEST(DownloadProgress, SpeedOverTheLastFiveSeconds) {
  struct Case {
    double secondsBetween;
    std::optional<double> speed;
  };
  // Each case has 1,000,000 new bytes. Over 2 s that is 500,000 a second, and over 5 s, the edge
  // of the window, still 200,000. A gap of 0.05 s is too short to give a speed, and after 6 s the
  // first sample has left the window, which leaves one.
  for (const Case& c : {Case{2.0, 500'000.0}, Case{0.05, std::nullopt}, Case{5.0, 200'000.0},
                        Case{6.0, std::nullopt}}) {
    View v;
    v.at(0, Update::started("m", "L"));
    v.at(0, Update::progress("m", "L", 0.1, 1'000'000, 10'000'000));
    auto first = v.now;
    v.at(c.secondsBetween, Update::progress("m", "L", 0.2, 2'000'000, 10'000'000));
    auto d = v.progress.download("m");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->throughputBytesPerSecond, c.speed) << c.secondsBetween;
    EXPECT_EQ(v.progress.throughputBytesPerSecond(), c.speed) << c.secondsBetween;
    EXPECT_EQ(d->startedAt, first);
  }
}

TEST(DownloadProgress, AFinalFractionOfOneIsNotShown) {
  View v;
  v.at(0, Update::started("m", "L"));
  v.at(1, Update::progress("m", "L", 0.9, 900, 1000));
  v.at(1, Update::progress("m", "L", 1.0, 1000, 1000));
  // The update with a fraction that is not a number is dropped whole, like the one before it: the
  // bytes below stay at 900, and the download itself remains until its load ends or another
  // starts.
  v.at(1, Update::progress("m", "L", std::nan(""), 1000, 1000));
  EXPECT_EQ(v.progress.download("m")->fractionCompleted, 0.9);
  EXPECT_EQ(v.progress.download("m")->completedBytes, 900);
}

TEST(DownloadProgress, UpdatesOfAnOlderLoadAreIgnored) {
  View v;
  v.at(0, Update::started("m", "old"));
  v.at(1, Update::progress("m", "old", 0.3, 300, 1000));
  v.at(1, Update::started("m", "new"));
  EXPECT_FALSE(v.progress.download("m"));  // gone until the new load reports
  v.at(1, Update::progress("m", "old", 0.4, 400, 1000));
  v.at(1, Update::ended("m", "old"));
  EXPECT_FALSE(v.progress.download("m"));
  v.at(1, Update::progress("m", "new", 0.1, 100, 1000));
  ASSERT_TRUE(v.progress.download("m"));
  EXPECT_EQ(v.progress.download("m")->startedAt, v.now);
  // The late end of the old load must not take away the download the new load has just shown. The
  // load ID decides this, since both loads have the same model ID.
  v.at(1, Update::ended("m", "old"));
  EXPECT_TRUE(v.progress.download("m"));
  v.at(1, Update::ended("m", "new"));
  EXPECT_FALSE(v.progress.download("m"));
}

// The overall fraction is (100 + 300 + 0) / (200 + 800 + 0) = 0.4; a plain mean of the three
// fractions would give about 0.29.
TEST(DownloadProgress, TotalsAreWeightedByBytesAndDownloadsOrderedByStart) {
  View v;
  v.at(0, Update::started("b", "Lb"));
  v.at(0, Update::started("a", "La"));
  v.at(0, Update::started("c", "Lc"));
  v.at(1, Update::progress("c", "Lc", 0.5, 100, 200));
  v.at(1, Update::progress("b", "Lb", 0.375, 300, 800));
  // The step of 0 gives a the same start as b. In the order below a still comes before b, although
  // b was both started and reported first.
  v.at(0, Update::progress("a", "La", 0.0, 0, 0));
  EXPECT_EQ(v.progress.totalBytes(), 1000);
  EXPECT_EQ(v.progress.completedBytes(), 400);
  EXPECT_DOUBLE_EQ(v.progress.fractionCompleted(), 0.4);
  std::vector<std::string> order;
  for (const auto& d : v.progress.activeDownloads()) order.push_back(d.modelID);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));  // a and b started together
  EXPECT_EQ(v.progress.startedAt(), v.now - std::chrono::seconds(1));
}

TEST(DownloadProgress, NoBytesGiveAnOverallFractionOfZero) {
  View v;
  v.at(0, Update::started("m", "L"));
  // With no bytes in total the division would be 0 / 0; the overall fraction has to be zero, not
  // NaN, whatever fraction the update itself carries.
  v.at(0, Update::progress("m", "L", 0.5, 0, 0));
  EXPECT_EQ(v.progress.fractionCompleted(), 0.0);
}

TEST(DownloadProgress, TheSharedViewAppliesPushedUpdatesInOrderOnTheMainActor) {
  std::vector<std::string> seen;
  // The observer writes to a local vector, so it has to be removed before the test returns. The
  // vector is written on the main actor and read here only after the last sync.
  int token = mainActor().sync([&] {
    return MLXDownloadProgress::shared().addObserver(
        [&](const Update& u) { seen.push_back(u.modelID + ":" + std::to_string(int(u.kind))); });
  });
  MLXDownloadProgress::push(Update::started("inbox/m", "L"));
  MLXDownloadProgress::report(DownloadProgress{250, 1000}, "inbox/m", "L");
  MLXDownloadProgress::report(DownloadProgress{1000, 1000}, "inbox/m",
                              "L");  // fraction 1: not shown
  // This read must stand between the reports and the end, which takes the download away again. The
  // sync runs behind the updates already pushed, so it sees them applied.
  auto shown = mainActor().sync([] { return MLXDownloadProgress::shared().download("inbox/m"); });
  MLXDownloadProgress::push(Update::ended("inbox/m", "L"));
  mainActor().sync([&] { MLXDownloadProgress::shared().removeObserver(token); });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->fractionCompleted, 0.25);
  // Two reports were made but one progress entry is seen: observers are not told of an update the
  // view refuses.
  EXPECT_EQ(seen, (std::vector<std::string>{"inbox/m:0", "inbox/m:1", "inbox/m:2"}));
}

TEST(DownloadProgressDeathTest, TheSharedViewIsReadOnlyOnTheMainActor) {
  // The threadsafe style runs the test binary anew for the dying child instead of going on from a
  // plain fork, which matters once other threads, such as the main actor's, may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)MLXDownloadProgress::shared().activeDownloads(), "main actor");
}

}  // namespace
}  // namespace corlith
