Kavro Application Generater
Coded By Vesper Lanthorne

===============================================================================

Group Application:

Group Name: 

Senior Members [1/4]: S1
Senior Members [2/4]: S2
Senior Members [3/4]: S3
Senior Members [4/4]: S4

Number of Members: 120
Number of Couriers: 12
Number of Months Running: 24
Number of Sites: 30

Ansi: [Y]     VGA: []     Literature: [L]     Mods: [n]     Other: []     

Average Monthly Pack Size: 4 MB

WHQ Board Name: The Quarry
WHQ Board Number: (512) 555-0100
WHQ Board New User Password: secret
