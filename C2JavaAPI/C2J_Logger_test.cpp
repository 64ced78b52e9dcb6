// Tests of the log bridge inside a Java VM of this process.
#include "C2JavaAPI/C2J_Logger.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "C2JavaAPI/JNIError.h"
#include "platform/winbase.h"
#include "testing/support/FreshProcess.h"
#include "testing/support/LogCapture.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::LogCapture;

// The director's record, in a directory that lives as long as the process
// (and its one Java VM).
fs::path RecordFile() {
    static const tavro::testing::TempDir dir("c2j-record");
    return dir.Path() / "record.txt";
}

// The process's one Java VM, made on first use with the test director's
// classes (a VM cannot be made twice in one process).
JavaVM* TheVM() {
    static JavaVM* vm = [] {
        setenv("TAVRO_DIRECTOR_RECORD", RecordFile().c_str(), 1);
        void* library = dlopen(TAVRO_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
        if (!library) return static_cast<JavaVM*>(nullptr);
        using Create = jint (*)(JavaVM**, void**, void*);
        auto create = reinterpret_cast<Create>(dlsym(library, "JNI_CreateJavaVM"));
        std::string classPath = std::string("-Djava.class.path=") + TAVRO_DIRECTOR_JAR;
        JavaVMOption options[] = {{const_cast<char*>("-Xcheck:jni"), nullptr},
                                  {classPath.data(), nullptr}};
        JavaVMInitArgs args{JNI_VERSION_1_8, 2, options, JNI_FALSE};
        JavaVM* created = nullptr;
        JNIEnv* env = nullptr;
        if (!create || create(&created, reinterpret_cast<void**>(&env), &args) != JNI_OK)
            return created;
        return created;
    }();
    return vm;
}

JNIEnv* Attach() {
    JNIEnv* env = nullptr;
    TheVM()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
    return env;
}

std::string MissingLine(DWORD threadId) {
    return " C2J_Logger.getEnvForCurThread did not find a JNIEnv for thread " +
           std::to_string(threadId) + "\n";
}

std::string Record() { return tavro::testing::ReadFile(RecordFile()); }

class C2JLoggerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(TheVM(), nullptr) << "no Java VM"; }
    void TearDown() override { fs::remove(RecordFile()); }
};

TEST_F(C2JLoggerTest, ItemsReachTheLogClassWithTheirLevel) {
    std::thread([] {
        JNIEnv* env = Attach();
        C2J_Logger logger(env, true);
        logger.logItem("plain text", 5);
        logger.logItem("caf\xc3\xa9 and caf\xe9", C2J_Logger::kLevel);  // UTF-8, then a stray byte
        logger.logItem(nullptr, 1);
        EXPECT_FALSE(env->ExceptionCheck());
        TheVM()->DetachCurrentThread();
    }).join();
    EXPECT_EQ(Record(), "log 5 plain text\nlog 3 caf\xc3\xa9 and caf\xc3\xa9\nlog 1 \n");
}

// Whether the calling thread is attached to the VM.
bool IsAttached() {
    void* env = nullptr;
    return TheVM()->GetEnv(&env, JNI_VERSION_1_2) == JNI_OK;
}

// Gives the bridge a JNIEnv, from which it learns the VM, on a thread of its own.
void ShowTheBridgeTheVm() {
    std::thread([] {
        C2J_Logger(Attach(), true);
        TheVM()->DetachCurrentThread();
    }).join();
}

// Threads that all live at once until each has made its log calls: the
// Java VM's own threads that called into native code (attached), and
// threads of native code the VM never saw. Every message arrives, and a
// thread is left attached or not as it was.
TEST_F(C2JLoggerTest, EveryThreadOfManyLogsEveryMessage) {
    constexpr int kThreads = 32;
    constexpr int kMessages = 20;
    ShowTheBridgeTheVm();
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int logged = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const bool javaThread = i % 2 == 0;
            JNIEnv* env = javaThread ? Attach() : nullptr;
            C2J_Logger logger(env, false);
            std::unique_lock hold(lock);
            ++started;
            changed.notify_all();
            changed.wait(hold, [&] { return started == kThreads; });
            hold.unlock();
            for (int m = 0; m < kMessages; ++m)
                logger.logItem(("thread " + std::to_string(i)).c_str(), C2J_Logger::kLevel);
            EXPECT_EQ(IsAttached(), javaThread) << i;
            hold.lock();
            ++logged;
            changed.notify_all();
            changed.wait(hold, [&] { return logged == kThreads; });
            hold.unlock();
            if (javaThread) TheVM()->DetachCurrentThread();
        });
    }
    for (auto& thread : threads) thread.join();
    std::map<std::string, int> counts;
    std::istringstream in(Record());
    for (std::string line; std::getline(in, line);) ++counts[line];
    std::map<std::string, int> expected;
    for (int i = 0; i < kThreads; ++i) expected["log 3 thread " + std::to_string(i)] = kMessages;
    EXPECT_EQ(counts, expected);
}

TEST_F(C2JLoggerTest, AThreadThatLeftTheVmIsAttachedForItsCallOnly) {
    std::thread([] {
        JNIEnv* env = Attach();
        C2J_Logger logger(env, false);
        TheVM()->DetachCurrentThread();  // the JNIEnv is dead from here on
        LogCapture log;
        logger.logItem("after detach", C2J_Logger::kLevel);
        EXPECT_EQ(log.Text(), "");
        EXPECT_FALSE(IsAttached());
    }).join();
    EXPECT_EQ(Record(), "log 3 after detach\n");
}

// Before the bridge has seen a JNIEnv it knows no VM: each call leaves a
// line on standard error instead, whole and with the thread's own id,
// however many threads write at once.
TEST_F(C2JLoggerTest, WithoutAVmEachThreadWritesWholeLinesWithItsId) {
    const fs::path errors = RecordFile().parent_path() / "stderr.txt";
    tavro::testing::InFreshProcess(
        [&] {
            constexpr int kThreads = 32;
            constexpr int kMessages = 100;
            const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(file, 0);
            const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
            ASSERT_GE(saved, 0);
            ::dup2(file, 2);
            std::mutex lock;
            std::map<std::string, int> expected;
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&] {
                    {
                        std::lock_guard hold(lock);
                        expected[MissingLine(GetCurrentThreadId())] = kMessages;
                    }
                    for (int m = 0; m < kMessages; ++m)
                        C2J_Logger(nullptr, false).logItem("lost", C2J_Logger::kLevel);
                });
            }
            for (auto& thread : threads) thread.join();
            ::dup2(saved, 2);
            ::close(saved);
            ::close(file);
            std::map<std::string, int> counts;
            std::istringstream in(tavro::testing::ReadFile(errors));
            for (std::string line; std::getline(in, line);) ++counts[line + "\n"];
            EXPECT_EQ(counts, expected);
            EXPECT_EQ(Record(), "");
        },
        {RecordFile().parent_path()});
}

TEST_F(C2JLoggerTest, CallersPendingExceptionStaysPending) {
    std::thread([] {
        JNIEnv* env = Attach();
        jclass error = env->FindClass("java/lang/IllegalStateException");
        ASSERT_NE(error, nullptr);
        env->ThrowNew(error, "the caller's");
        C2J_Logger(env, true).logItem("while pending", C2J_Logger::kLevel);
        EXPECT_TRUE(env->ExceptionCheck());
        env->ExceptionClear();
        env->DeleteLocalRef(error);
        TheVM()->DetachCurrentThread();
    }).join();
    EXPECT_EQ(Record(), "log 3 while pending\n");
}

TEST_F(C2JLoggerTest, CheckJNIErrorClearsAndReportsAPendingException) {
    std::thread([] {
        JNIEnv* env = Attach();
        C2J_Logger logger(env, true);
        EXPECT_FALSE(JNIError(env, "Module").checkJNIError("nothing"));
        jclass error = env->FindClass("java/lang/IllegalStateException");
        ASSERT_NE(error, nullptr);
        env->ThrowNew(error, "thrown");
        EXPECT_TRUE(JNIError(env, nullptr).checkJNIError("Call"));
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(error);
        EXPECT_TRUE(JNIError(nullptr, "Module").checkJNIError("no env"));
        TheVM()->DetachCurrentThread();
    }).join();
    EXPECT_EQ(Record(),
              "log 3 an unknown module.Call\nlog 3 an unknown module.Call JNIexception cleared\n");
}

}  // namespace
