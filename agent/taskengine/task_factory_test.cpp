#include "agent/taskengine/task_factory.h"

#include <gtest/gtest.h>

namespace morvex::taskengine {
namespace {

std::shared_ptr<Task> MakeTask(const std::string& id, const std::string& cron = "") {
  models::RunTaskInfo info;
  info.TaskId = id;
  info.Cronat = cron;
  return std::make_shared<Task>(info, std::nullopt, nullptr, nullptr, nullptr);
}

TEST(TaskFactoryTest, RegistersLooksUpAndRefusesDuplicates) {
  TaskFactory factory;
  EXPECT_FALSE(factory.IsAnyTaskRunning());
  auto first = MakeTask("t-1");
  ASSERT_TRUE(factory.AddTask(first));
  auto again = factory.AddTask(MakeTask("t-1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrTaskNameDuplicated()));
  EXPECT_EQ(again.error().Message(), "Task name duplicated");
  EXPECT_EQ(factory.GetTask("t-1"), first) << "the first task stays registered";
  EXPECT_EQ(factory.GetTask("t-2"), nullptr);
  ASSERT_TRUE(factory.AddNamedTask("other", MakeTask("t-1")));
  EXPECT_TRUE(factory.ContainsTaskByName("other"));

  factory.RemoveTaskByName("absent");
  EXPECT_TRUE(factory.ContainsTaskByName("t-1"));
  factory.RemoveTaskByName("t-1");
  factory.RemoveTaskByName("other");
  EXPECT_FALSE(factory.ContainsTaskByName("t-1"));
  EXPECT_FALSE(factory.IsAnyTaskRunning());
}

TEST(TaskFactoryTest, NonPeriodicTasksAreThoseWithoutACron) {
  TaskFactory factory;
  ASSERT_TRUE(factory.AddTask(MakeTask("p-1", "0 * * * * *")));
  ASSERT_TRUE(factory.AddTask(MakeTask("p-2", "rate(5m)")));
  EXPECT_TRUE(factory.IsAnyTaskRunning());
  EXPECT_FALSE(factory.IsAnyNonPeriodicTaskRunning());
  ASSERT_TRUE(factory.AddTask(MakeTask("once")));
  EXPECT_TRUE(factory.IsAnyNonPeriodicTaskRunning());
  EXPECT_EQ(&GetTaskFactory(), &GetTaskFactory());
}

}  // namespace
}  // namespace morvex::taskengine
