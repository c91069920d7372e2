# Phone liveness: the liveness record, the pinger and its recovery, catch-up requests.
target_sources(brindlex_quolink PRIVATE
  client_liveness.cpp
  ditto_pinger.cpp
  liveness.cpp
  liveness_hooks.cpp
  phone_watch.cpp
  task_group.cpp)
