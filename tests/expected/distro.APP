Kavro Application Generater
Coded By Vesper Lanthorne

===============================================================================

Distro Site Application:

Handle: Con
Real Name: a2
Voice Number: a3

BBS Name: The Grey Tower
BBS Number: a5
New User Password: a6
Modem Type: a7
Number of Nodes: a8
Software Used: a9
Total Megabytes: a10

BBS Affiliations [1/3]: a11
BBS Affiliations [2/3]: a12
BBS Affiliations [3/3]: a13

BBS Nets [1/3]: a14
BBS Nets [2/3]: a15
BBS Nets [3/3]: 
