"""The roads the end-to-end tests type: each kind's answers, and the archive password the
build was configured with (ctest passes it in KAVRO_ARCHIVE_PASSWORD)."""
import os

PASSWORD = os.environ.get("KAVRO_ARCHIVE_PASSWORD", "[9TASVE]")

# Each kind: Down presses at the menu, the answers typed, the archive's base name, the
# number of lines of the file, and lines it must hold.
KINDS = [
    ("courier", 0, ["Dark Star", "Jane Q Applicant", "(512) 555-0199", "USR Dual Standard",
                    "Mirewick", "Fenlight", "", "10", "Yes", "No"], "DARK", 19,
     [b"Courier Application:", b"Handle ..................: Dark Star",
      b"Affiliation [3/3] .......: ", b"Are You a Sysop .........: No"]),
    ("distro", 1, ["Sysop Sam", "Sam Q Sysop", "(512) 555-0111", "The Grey Tower",
                   "(512) 555-0122", "letmein", "USR", "2", "Lantern", "420", "Mirewick", "",
                   "", "KestrelNet", "", ""], "THE_GREY", 26,
     [b"Distro Site Application:", b"BBS Name: The Grey Tower", b"New User Password: letmein"]),
    ("group", 2, ["Greyfen Crew", "One", "Two", "Three", "Four", "40", "5", "18", "12", "Y",
                  "N", "y", "", "x", "2 MB", "The Quarry", "(512) 555-0133", "secret"],
     "GREYFEN", 26,
     [b"Group Application:", b"Group Name: Greyfen Crew",
      b"Ansi: [Y]     VGA: [N]     Literature: [y]     Mods: []     Other: [x]     "]),
]
