// Tests of the Java invocation wrapper, with the JDK's runtime library.
#include "WindowsService/JavaCppVM.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "testing/support/FreshProcess.h"
#include "testing/support/LogCapture.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::LogCapture;
using tavro::testing::ReadFile;

// Runs `body` on a thread of its own, as the service's watch thread does.
void OnThread(const std::function<void()>& body) { std::thread(body).join(); }

// A process creates one Java VM in its life: JNI_CreateJavaVM refuses a
// second while the first lives, and any at all once one was destroyed. A
// case that creates a VM therefore runs `body` (on a thread of its own) in a
// fresh copy of the test program, whatever ran before it in this one.
void WithAVmOfItsOwn(const std::function<void()>& body) {
    // OnThread joins before returning, so the body has finished when the fresh process's work
    // ends.
    tavro::testing::InFreshProcess([&] { OnThread(body); });
}

// Packs the variadic arguments into a va_list and calls the hook as the VM would; stderr is passed
// but the hook writes elsewhere.
jint CallHook(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    jint written = JavaCppVM::VfprintfHook(stderr, format, arguments);
    va_end(arguments);
    return written;
}

// Each code from 0 to -6 has its own text; -7 and 1 check the default on both sides of that range.
TEST(JavaCppVM, ErrorTextNamesEveryCode) {
    struct Case {
        jint code;
        const char* text;
    };
    const Case cases[] = {{0, " success "},
                          {-1, " unknown error "},
                          {-2, " thread detached from the VM "},
                          {-3, " JNI version error "},
                          {-4, " not enough memory "},
                          {-5, " VM already created "},
                          {-6, " invalid arguments "},
                          {-7, " error value out of range "},
                          {1, " error value out of range "}};
    for (const Case& c : cases) EXPECT_STREQ(JavaCppVM::ErrorText(c.code), c.text) << c.code;
}

TEST(JavaCppVM, OptionsAreCopiedAndBounded) {
    JavaCppVM vm;
    std::string text = "-Dname=value";
    EXPECT_TRUE(vm.AddOption(text.c_str()));
    // Changing the caller's string after the call shows the stored option is a copy.
    text[2] = 'X';
    EXPECT_STREQ(vm.Option(0).optionString, "-Dname=value");
    EXPECT_TRUE(vm.AddClassPath("/a:/b"));
    EXPECT_STREQ(vm.Option(1).optionString, "-Djava.class.path=/a:/b");
    EXPECT_TRUE(vm.AddLibraryPath("/lib"));
    EXPECT_STREQ(vm.Option(2).optionString, "-Djava.library.path=/lib");
    // Collects the log line of the refused option below.
    LogCapture log;
    while (vm.OptionCount() < JavaCppVM::kMaxOptions) ASSERT_TRUE(vm.AddOption("-Xint"));
    // One option past kMaxOptions is refused, and the count stays at the limit.
    EXPECT_FALSE(vm.AddOption("-Xone.too.many"));
    EXPECT_EQ(vm.OptionCount(), JavaCppVM::kMaxOptions);
}

TEST(JavaCppVM, MissingLibraryIsLogged) {
    JavaCppVM vm;
    LogCapture log;
    // A path that does not exist makes the load fail; "0n" is matched as the code writes it.
    EXPECT_FALSE(vm.LoadJVMDll("/no/such/libjvm.so"));
    EXPECT_NE(log.Text().find("JavaCppVM::LoadJVMDll failed 0n file: /no/such/libjvm.so with the "
                              "error:"),
              std::string::npos)
        << log.Text();
    // With no library loaded, CreateJavaVM returns false before calling anything.
    EXPECT_FALSE(vm.CreateJavaVM());
}

TEST(JavaCppVM, LibraryWithoutEntryPointIsRefused) {
    JavaCppVM vm;
    LogCapture log;
    // The C library loads but exports no JNI_CreateJavaVM, so it is freed again and no VM can be
    // made.
    EXPECT_FALSE(vm.LoadJVMDll("libc.so.6"));
    EXPECT_NE(log.Text().find("JavaCppVM::LoadJVMDll failed: "), std::string::npos) << log.Text();
    EXPECT_FALSE(vm.CreateJavaVM());
}

TEST(JavaCppVM, CreatesTheVMAndUnloadsIt) {
    WithAVmOfItsOwn([] {
        JavaCppVM vm;
        ASSERT_TRUE(vm.LoadJVMDll(TAVRO_LIBJVM));
        vm.AddOption("-Xcheck:jni");
        vm.AddOption("-Xrs");
        // -Xcheck:jni makes the VM check JNI calls, and -Xrs keeps its signal handling out of the
        // test process.
        ASSERT_TRUE(vm.CreateJavaVM());
        ASSERT_NE(vm.GetEnv(), nullptr);
        // Finding java/lang/String proves the returned env pointer is live.
        EXPECT_NE(vm.GetEnv()->FindClass("java/lang/String"), nullptr);
        // The capture starts after creation, so only UnloadJVM's lines are checked.
        LogCapture log;
        vm.UnloadJVM();
        EXPECT_NE(log.Text().find("JavaCppVM.UnloadJVM start: "), std::string::npos);
        EXPECT_NE(log.Text().find("JavaCppVM.UnloadJVM end "), std::string::npos);
    });
}

TEST(JavaCppVM, SecondVMIsRefusedWithItsCodeAndOptions) {
    WithAVmOfItsOwn([] {
        JavaCppVM first;
        ASSERT_TRUE(first.LoadJVMDll(TAVRO_LIBJVM));
        first.AddOption("-Xrs");
        ASSERT_TRUE(first.CreateJavaVM());
        JavaCppVM second;
        ASSERT_TRUE(second.LoadJVMDll(TAVRO_LIBJVM));
        second.AddOption("-Xrs");
        LogCapture log;
        // The first VM still lives, so JNI_CreateJavaVM answers -5; the text's own leading space
        // after "CreateJavaVM " makes two spaces.
        EXPECT_FALSE(second.CreateJavaVM());
        EXPECT_NE(log.Text().find("Error: JavaCppVM.CreateJavaVM  VM already created "),
                  std::string::npos)
            << log.Text();
        // The dump lists the second object's one option, not the first's.
        EXPECT_NE(log.Text().find("VMarg.nOptions: 1"), std::string::npos);
        EXPECT_NE(log.Text().find("Option: 0 -Xrs"), std::string::npos);
    });
}

TEST(JavaCppVM, VMMessagesGoToTheLogFile) {
    tavro::testing::TempDir tmp("jvmlog");
    ASSERT_FALSE(tmp.Path().empty());
    const std::filesystem::path& dir = tmp.Path();
    JavaCppVM vm;
    EXPECT_TRUE(vm.SetLogFile((dir / "jvm.log").c_str()));
    // SetLogFile adds the hook as option 0, with the hook's address as extraInfo.
    ASSERT_EQ(vm.OptionCount(), 1);
    EXPECT_STREQ(vm.Option(0).optionString, "vfprintf");
    EXPECT_EQ(vm.Option(0).extraInfo, reinterpret_cast<void*>(&JavaCppVM::VfprintfHook));
    // "VM says 42\n" is 11 characters, the count the hook returns.
    EXPECT_EQ(CallHook("VM says %d\n", 42), 11);
    EXPECT_EQ(ReadFile(dir / "jvm.log"), "VM says 42\n");

    // Without a log file the messages land in JVMError.log of the current
    // directory.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // The "missing" directory does not exist, so opening fails and the log file is left null; the
    // hook then falls back to JVMError.log in `dir`, now the current directory.
    EXPECT_FALSE(vm.SetLogFile((dir / "missing" / "jvm.log").c_str()));
    // "lost?" is 5 characters.
    EXPECT_EQ(CallHook("%s", "lost?"), 5);
    std::filesystem::current_path(previous);
    EXPECT_EQ(ReadFile(dir / "JVMError.log"), "lost?");
}

// The VM's logs are never writable by others, whatever the umask, and a
// link planted in a log's place is not written through.
TEST(JavaCppVM, LogFilesArePrivateAndNeverALink) {
    tavro::testing::TempDir tmp("jvmlog");
    ASSERT_FALSE(tmp.Path().empty());
    const std::filesystem::path& dir = tmp.Path();
    // Under a zero umask the created file gets exactly the mode the opener asks for, so 0640 below
    // proves the opener asks for no more.
    const mode_t saved = ::umask(0);
    JavaCppVM vm;
    EXPECT_TRUE(vm.SetLogFile((dir / "jvm.log").c_str()));
    EXPECT_EQ(CallHook("%s", "x"), 1);
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    EXPECT_FALSE(vm.SetLogFile((dir / "missing" / "jvm.log").c_str()));
    EXPECT_EQ(CallHook("%s", "y"), 1);
    std::filesystem::current_path(previous);
    ::umask(saved);
    // Both the chosen log and the fallback JVMError.log are checked.
    for (const char* name : {"jvm.log", "JVMError.log"}) {
        struct stat info {};
        ASSERT_EQ(::stat((dir / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0640u) << name;
    }

    // A symbolic link in the log's place: opening must fail and the target must keep its content.
    tavro::testing::WriteFile(dir / "victim", "kept\n");
    std::filesystem::create_symlink(dir / "victim", dir / "linked.log");
    EXPECT_FALSE(vm.SetLogFile((dir / "linked.log").c_str()));
    EXPECT_EQ(ReadFile(dir / "victim"), "kept\n");
    // Leaves no log file set for later tests in this process.
    vm.SetLogFile(nullptr);
}

}  // namespace
