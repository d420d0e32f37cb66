/* The program whose start-up is timed with an object preloaded: it does
 * nothing, so that what is timed is the loading. */
int main(void)
{
	return 0;
}
