#!/bin/sh
# A stand-in for brindlex-google-login: prints the cookies of FAKE_LOGIN_COOKIES as the window would.
printf '%s\n' "$FAKE_LOGIN_COOKIES"
